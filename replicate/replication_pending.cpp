// Stand-ins of the replication methods until they are built.  The set-up
// refuses every step that would reach them (refuse_unavailable_requests:
// VARMETHOD= other than TAYLOR, REPWEIGHTS), so none is reached; reached
// anyway, a stand-in reports an internal error and ends the step rather
// than giving numbers.  The replication methods replace this file.
#include "replicate/replicate.h"

#include "frame/return_codes.h"
#include "setup/setup.h"

namespace {

int32_t unavailable(const char *what) {
  host_internal_error("%s is not yet available.", what);
  return RC_CONFLICT;
}

}  // namespace

extern "C" {

int32_t count_replicate_weight_columns(ProcContext *, HostPool *, double *) { return unavailable("Replication"); }
int32_t summarize_design(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t save_full_sample_estimates(ProcContext *) { return unavailable("Replication"); }
int32_t write_full_sample_file(DesignContext *) { return unavailable("Replication"); }
int32_t read_jk_coefficients(DesignContext *) { return unavailable("Replication"); }
int32_t setup_repweight_replicates(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t setup_jackknife_replicates(DesignContext *, HostPool *, int64_t) { return unavailable("Replication"); }
int32_t setup_bootstrap_replicates(DesignContext *, HostPool *, double *) { return unavailable("Replication"); }
int32_t setup_brr_replicates(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t write_repweight_replicate_file(DesignContext *) { return unavailable("Replication"); }
int32_t write_jackknife_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t write_bootstrap_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t write_brr_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t process_one_replicate(ProcContext *) { return unavailable("Replication"); }
int32_t scale_replicate_variance(DesignContext *, int32_t, int32_t, int32_t) { return unavailable("Replication"); }
int32_t finalize_replicate_statistics(ProcContext *, DomainLevel *) { return unavailable("Replication"); }
int32_t apply_replicate_coefficients(ProcContext *, int32_t) { return unavailable("Replication"); }
int32_t create_replicate_weight_output(DesignContext *) { return unavailable("Replicate-weight output"); }
int32_t create_repweight_output_poststrata(DesignContext *) { return unavailable("Replicate-weight output"); }
int32_t write_jk_coefficient_output_rows(DesignContext *) { return unavailable("Jackknife-coefficient output"); }
int32_t output_hadamard_table(DesignContext *, HostPool *, HostObject *) { return unavailable("The Hadamard table"); }

// The analysis variables of the design's levelizer: only the replicate
// passes read them.
int32_t register_analysis_variables(DesignContext *design, HostPool *pool, const int32_t *continuous,
                                    int32_t continuous_count, const int32_t *categorical, int32_t categorical_count) {
  return 0;
}

// The OUTJKCOEFS= data set is written from the jackknife's coefficients.
int32_t create_jkcoef_output(DesignContext *design) { return 0; }

}  // extern "C"
