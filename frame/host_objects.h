// Calls of host objects by numbered method, and the argument keys, types and
// method ids of the host objects the procedure drives.
#ifndef ORV_FRAME_HOST_OBJECTS_H
#define ORV_FRAME_HOST_OBJECTS_H

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Argument types.
enum {
  ARGTYPE_SHORT = 2,
  ARGTYPE_OPTION_INT = 3,
  ARGTYPE_INT = 4,
  ARGTYPE_DOUBLE = 5,
  ARGTYPE_FLAG_VECTOR = 6,
  ARGTYPE_ADDRESS = 7,
  ARGTYPE_INT_ARRAY_OUT = 10,
  ARGTYPE_DOUBLE_REF = 11,
  ARGTYPE_OBJECT = 12,
  ARGTYPE_BOOL = 13,
  ARGTYPE_BUFFER = 17,
  ARGTYPE_TEXT = 20,
  ARGTYPE_INT_LIST = 23,
  ARGTYPE_INT_VECTOR = 24,
  ARGTYPE_DATA_REFS = 27,
  ARGTYPE_ARG_LIST = 28,
  ARGTYPE_INT_PAIR = 50,
  ARGTYPE_HOST_STRING = 66,
  ARGTYPE_DATA_REF_OUT = 67,
};

// Argument keys.
enum {
  ARGKEY_CELL_TYPE = 103,
  ARGKEY_POOL = 118,
  ARGKEY_NAME = 138,
  ARGKEY_PACKAGE = 143,
  ARGKEY_NEW_OBJECT = 144,
  ARGKEY_CLASS = 146,
  ARGKEY_K148 = 148,
  ARGKEY_KEY_LENGTH = 157,
  ARGKEY_K159 = 159,
  ARGKEY_K160 = 160,
  ARGKEY_MORE_ARGS = 174,
  ARGKEY_CELL_KEY = 231,
  ARGKEY_TITLE = 267,
  ARGKEY_DECIMALS = 270,
  ARGKEY_WIDTH = 272,
  ARGKEY_CELL = 285,
  ARGKEY_K286 = 286,
  ARGKEY_VALUE = 287,
  ARGKEY_CHAR_LENGTH = 289,
  ARGKEY_LABEL = 296,
  ARGKEY_ALT_LABEL = 310,
  ARGKEY_ATTR_NAME = 311,
  ARGKEY_ROW_COUNT = 333,
  ARGKEY_K336 = 336,
  ARGKEY_TEMPLATE = 339,
  ARGKEY_K371 = 371,
  ARGKEY_NOTE_TEXT = 378,
  ARGKEY_MESSAGE_GROUP = 383,
  ARGKEY_K440 = 440,
  ARGKEY_DESTINATIONS = 451,
  ARGKEY_LEVEL_ORDER_DECL = 483,
  ARGKEY_LEVEL_ORDER = 499,
  ARGKEY_TEXT = 577,
  ARGKEY_K619 = 619,
  ARGKEY_INPUT_DATA = 782,
  ARGKEY_DATA_REF = 784,
  ARGKEY_K785 = 785,
  ARGKEY_CELL_FREQ = 1132,
  ARGKEY_WEIGHT_VAR = 1143,
  ARGKEY_MISSING_LEVEL = 1168,
  ARGKEY_KEY_POSITION = 1176,
  ARGKEY_CELLS_LIMITED = 1165,
  ARGKEY_CELLS_LIMIT = 1166,
  ARGKEY_CELL_COUNT = 1204,
  ARGKEY_CELL_POSITIONS = 1222,
  ARGKEY_GRAPHICS_ON = 1334,
  ARGKEY_LEVEL_TEXT = 1217,
  ARGKEY_K1803 = 1803,
  ARGKEY_VARIABLE = 2224,
  ARGKEY_K2314 = 2314,
  ARGKEY_K2558 = 2558,
  ARGKEY_K2640 = 2640,
  ARGKEY_SECOND_VAR = 2740,
  ARGKEY_RESIDUAL = 2741,
  ARGKEY_K2794 = 2794,
  ARGKEY_GRAPH_DATA = 2829,
  ARGKEY_K3998 = 3998,
  ARGKEY_K3999 = 3999,
  ARGKEY_K5006 = 5006,
  ARGKEY_K5659 = 5659,
};

// Method ids: one vocabulary for every class.
enum {
  factory_create_object = 147,
  // Output manager.
  manager_create_table = 147,
  manager_create_group = 300,
  manager_add_footnote = 358,
  manager_bind_template = 422,
  manager_release_handle = 428,
  manager_set_heading = 439,
  manager_select_destinations = 451,
  manager_emit_graph = 2826,
  // Output table and factoid.
  table_end_columns = 298,
  table_close = 299,
  table_set_attribute = 316,
  table_add_row = 329,
  table_define_column = 338,
  factoid_add_entry = 164,
  // Associative array.
  assoc_add = 164,
  assoc_find = 175,
  // Summary engine, declarations.
  summary_end_declarations = 1097,
  summary_create_sum_set = 1149,
  summary_add_sum_var = 1150,
  summary_set_tolerance = 1156,
  summary_create_order_set = 1157,
  summary_add_order_var = 1162,
  summary_request_set_statistic = 1163,
  summary_create_crossing = 1164,
  summary_declare_class_var = 1167,
  summary_create_value_set = 1171,
  summary_add_value_var = 1173,
  summary_add_class_var = 1175,
  summary_attach_sum_set = 1178,
  summary_attach_order_set = 1180,
  summary_attach_value_set = 1181,
  summary_request_statistic = 1193,
  summary_bind_statistic = 1194,
  summary_bind_value = 1197,
  summary_set_crossing_keys = 1202,
  // Summary engine, per BY group.
  summary_run = 323,
  summary_level_count = 1198,
  summary_select_crossing = 1205,
  summary_first_cell = 1206,
  summary_next_cell = 1208,
  summary_find_cell = 1209,
  summary_read_cell = 1211,
  summary_read_set_totals = 1212,
  summary_level_text = 1214,
  summary_level_value = 1215,
  summary_find_level = 1216,
  summary_reset = 1219,
  summary_release_order_values = 1220,
  summary_read_cells = 1221,
  summary_release_cells = 1222,
  summary_cells_held = 1223,
};

// Finds a method by id in the object's class (or `cls` when not null) and its
// ancestors and calls it; HOSTST_NO_METHOD when no class has it.
int32_t invoke_method(HostObject *object, const HostClass *cls, int32_t method_id, int64_t count, MethodArg *args);
int32_t object_set_options(HostObject *object, int64_t count, MethodArg *args);
int32_t object_get_options(HostObject *object, int64_t count, MethodArg *args);
int32_t object_release(HostObject *object);
// Creates an object of (package, class) through the object factory, with up to
// five further keyed arguments after the package, the class and the new object;
// the factory's status (not reported), HOSTST_NOT_AVAILABLE when it gave no object.
int32_t create_host_object(HostObject *factory, const char *package, const char *cls, int32_t count, MethodArg *more,
                           HostObject **out);

#ifdef __cplusplus
}
#endif

#endif
