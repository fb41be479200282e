// Return codes of the procedure: combined by maximum; 5 or more ends the step.
#ifndef ORV_FRAME_RETURN_CODES_H
#define ORV_FRAME_RETURN_CODES_H

enum {
  RC_OK = 0,
  RC_WARNING = 4,
  RC_GROUP_DATA_ERROR = 108, // a data error of the BY group that the replication methods found (BY variables)
  RC_STATUS_END = 120,       // end after a reported host status
  RC_DATA_ERROR = 1008,      // statement or data error
  RC_HOST_ERROR = 1012,      // a host call failed (after host_report_status)
  RC_OUT_OF_MEMORY = 1016,   // after host_report_no_memory
  RC_UTILITY_FILE = 1020,    // utility-file or sort failure
  RC_SETUP_FAILED = 2000,    // pool, host object, empty statement list
  RC_VARIABLE_FAILED = 2001, // variable lookup or declaration failure
  RC_CONFLICT = 3000,        // conflicting or invalid options
  RC_NEGATIVE_VARIANCE = 9999,
};

static inline int int_max(int a, int b) { return a > b ? a : b; }

#endif
