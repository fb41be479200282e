# R's survey package on the synthetic designs of bench/run.sh, for
# side-by-side timings of whole processes (bench/README: the main workloads
# in 1., their figures in 2., how to run this in 3.); never run by the build
# or the tests.
#
#   Rscript bench/r_survey.R WORK DATA_DIR
#
# WORK: taylor (means and totals of y1-y3 on d1000000.csv), quartiles (of y1,
# Woodruff's intervals), domain (means of y1 and y2 by the levels of cat), brr
# (means of y1-y3 and the ratio y1 / y2 on brr1000000.csv, 84 replicates) or
# brr-median (the median of y1, replicate quantiles).  The designs: strata
# stratum, clusters psu nested in them, weights w, as in the ORVANTIS steps
# beside them.  Each variable is estimated on its own rows, those that have a
# value of it, as ORVANTIS estimates each analysis variable: one formula per
# variable, since a formula of several with na.rm = TRUE would drop the rows
# missing y3 from y1 and y2 too (y1 and y2 have no missing value, so the
# domain means and the ratio may take them together).  BRR's half-samples
# come from each package's own Hadamard matrix of order 84, so the BRR
# standard errors agree to about three digits (R given the replicate weights
# that ORVANTIS writes with OUTWEIGHTS= agrees to the last digit).  The
# quantiles are defined otherwise than ORVANTIS's (docs/language.md,
# "Definitions that differ"), and the replicate median is not smoothed as
# ORVANTIS's default, FULLER3, smooths it: on these data the quartiles agree
# to about six digits and their standard errors to about three, the BRR
# median's standard error to about two.
suppressMessages(library(survey))
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
dir <- if (length(args) > 1) args[2] else "build/bench-data"
file <- if (startsWith(work, "brr")) "brr1000000.csv" else "d1000000.csv"
d <- read.csv(file.path(dir, file))
des <- svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = d, nest = TRUE)
if (startsWith(work, "brr")) des <- as.svrepdesign(des, type = "BRR")
each <- function(estimate, vars) {
  for (v in vars) print(estimate(reformulate(v), des, na.rm = TRUE))
}
if (work == "taylor") {
  each(svymean, c("y1", "y2", "y3"))
  each(svytotal, c("y1", "y2", "y3"))
} else if (work == "domain") {
  print(svyby(~y1 + y2, ~cat, des, svymean, na.rm = TRUE))
} else if (work == "quartiles") {
  print(svyquantile(~y1, des, c(.25, .5, .75), ci = TRUE))
} else if (work == "brr") {
  each(svymean, c("y1", "y2", "y3"))
  print(svyratio(~y1, ~y2, des))
} else if (work == "brr-median") {
  print(svyquantile(~y1, des, 0.5, interval.type = "quantile"))
} else {
  stop("WORK: taylor, quartiles, domain, brr or brr-median")
}
