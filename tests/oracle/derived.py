"""What a table derives from an estimate, its variance and its degrees of
freedom (docs/language.md "Statistic keywords"): the standard error, the t
value and its two-sided p-value, the limits (from Student's t with the DF
shown), the coefficient of variation.  Square roots are taken of the exact
squares: t^2 = estimate^2 / variance, CV^2 = variance / estimate^2."""
from fractions import Fraction

import exact
from exact import Missing, Undefined

NO_VARIANCE = ("se", "var", "t", "p", "lo2", "hi2", "lo1", "hi1", "cv")


def _sign(x):
    return (x > 0) - (x < 0)


def _root_of_square(sq, sign):
    r = exact.sqrt(sq)
    return r if sign >= 0 else -r


def finish(value, var, df, alpha):
    """dict: est se var t p lo2 hi2 lo1 hi1 cv (Fraction or Undefined)"""
    out = {"est": value, "var": var}
    if isinstance(value, (Undefined, Missing)):
        for k in NO_VARIANCE:
            out[k] = value
        return out
    if is_zero_df(df):
        # a variance on 0 degrees of freedom is not estimated (docs "Degrees of
        # freedom of 0"): it and all it gives are missing
        for k in NO_VARIANCE:
            out[k] = Missing("0 degrees of freedom")
        return out
    if isinstance(var, (Undefined, Missing)) or var is None:
        u = var if isinstance(var, (Undefined, Missing)) else Undefined("no variance")
        for k in NO_VARIANCE:
            out[k] = u
        return out
    se = exact.sqrt(var)
    out["se"] = se
    if var == 0:
        out["t"] = Undefined("a standard error of 0", _sign(value), allow_inf=value != 0)
        out["p"] = Fraction(0) if value != 0 else Undefined("0 over 0")
    else:
        out["t"] = _root_of_square(value * value / var, _sign(value))
        if _df_ok(df):
            p = exact.t_two_sided_p(out["t"], df)
            out["p"] = exact.Sensitive(p, max(Fraction(1), exact.t_p_condition(out["t"], df, p))) if p else p
        else:
            out["p"] = Undefined("no degrees of freedom")
    out["cv"] = exact.sqrt(var / (value * value)) * _sign(value) if value != 0 else Undefined("a mean of 0")
    for name, p in (("lo2", alpha / 2), ("hi2", 1 - alpha / 2), ("lo1", alpha), ("hi1", 1 - alpha)):
        if not _df_ok(df):
            out[name] = Undefined("no degrees of freedom")
        elif var == 0:
            out[name] = value
        else:
            out[name] = value + exact.t_quantile(p, df) * se
    # what the variance gives is missing with it where it lies beyond the range
    for k in ("se", "t", "p", "lo2", "hi2", "lo1", "hi1", "cv"):
        out[k] = exact.derived(out[k], var, value)
    return out


def is_zero_df(df):
    return df is not None and not isinstance(df, (Undefined, Missing)) and df == 0


def _df_ok(df):
    return df is not None and not isinstance(df, (Undefined, Missing)) and df > 0


def clamp(d, low=None, high=None):
    """limits cut to [low, high] (a proportion's to 0 and 1, a level total's
    lower ones to 0)"""
    for k in ("lo2", "hi2", "lo1", "hi1"):
        v = d[k]
        if isinstance(v, (Undefined, Missing)):
            continue
        if low is not None and v < low:
            d[k] = Fraction(low)
        if high is not None and v > high:
            d[k] = Fraction(high)
    return d
