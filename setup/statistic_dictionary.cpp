// The statistic dictionary: statistic keywords to statistic codes, and codes
// to the names of the output columns that show them.
#include <cstring>

#include "frame/method_args.h"
#include "setup/setup.h"

namespace {

// A keyword is compared over its full 8 characters, so the padding is part of the key. One that
// fills all 8, such as NCLUSTER, has no blank.
struct KeywordEntry {
  const char *keyword;  // 8 characters, blank-padded
  int32_t code;
};

// Several spellings may share a code: STD and STDDEV both give 18, MEAN and RATIO both 13. ALL and
// ALLGEO have no entry; build_statistic_requests deals with them before it looks a keyword up. A
// new entry also needs the count in the assertion below changed.
const KeywordEntry kKeywords[] = {
    {"MIN     ", 3},   {"MAX     ", 4},   {"RANGE   ", 5},   {"NOBS    ", 1},   {"NMISS   ", 2},
    {"SUMWGT  ", 6},   {"SUM     ", 8},   {"VARSUM  ", 102}, {"CLSUM   ", 113}, {"MEAN    ", 13},
    {"RATIO   ", 13},  {"USS     ", 15},  {"CSS     ", 14},  {"VAR     ", 16},  {"STD     ", 18},
    {"STDDEV  ", 18},  {"DEFF    ", 131}, {"CV      ", 19},  {"CVSUM   ", 123}, {"STDERR  ", 20},
    {"T       ", 21},  {"PRT     ", 22},  {"PROBT   ", 22},  {"LCLM    ", 114}, {"UCLM    ", 115},
    {"CLM     ", 25},  {"MEDIAN  ", 35},  {"Q1      ", 37},  {"Q3      ", 38},  {"QRANGE  ", 39},
    {"P1      ", 40},  {"P5      ", 41},  {"P10     ", 42},  {"P90     ", 52},  {"P95     ", 53},
    {"P99     ", 54},  {"DF      ", 32},  {"NCLU    ", 100}, {"NCLUSTER", 100}, {"SSOFCLUS", 110},
    {"FRACTION", 101}, {"FRAC    ", 101}, {"MPSUSUM ", 109}, {"TOTALPSU", 111}, {"LCLSUM  ", 116},
    {"UCLSUM  ", 117}, {"GEOMEAN ", 125}, {"GMSTDERR", 126}, {"LGMCLM  ", 129}, {"UGMCLM  ", 130},
    {"GMCLM   ", 128},
};

// The column name is an ordinary string of varying length, measured with strlen, unlike the fixed
// 8 characters of a keyword.
struct CodeEntry {
  int32_t code;
  const char *column;
};

// Here each code occurs once, so the way from a code to its column is unique. Codes 24, 112 and
// 127 have no keyword of their own; they enter a request as upper limits beside 25, 113 and 128,
// and still need a column.
const CodeEntry kColumns[] = {
    {3, "Min"},           {4, "Max"},           {5, "Range"},        {1, "N"},
    {2, "NMiss"},         {6, "SumWgt"},        {8, "Sum"},          {102, "VarSum"},
    {13, "Mean"},         {15, "USS"},          {14, "CSS"},         {16, "Var"},
    {18, "StdDev"},       {131, "DEFF"},        {19, "CV"},          {123, "CVSUM"},
    {20, "StdErr"},       {21, "t"},            {22, "Probt"},       {25, "LowerCLMean"},
    {24, "UpperCLMean"},  {112, "UpperCLSum"},  {113, "LowerCLSum"}, {35, "Median"},
    {37, "Q1"},           {38, "Q3"},           {39, "QRange"},      {40, "P1"},
    {41, "P5"},           {42, "P10"},          {52, "P90"},         {53, "P95"},
    {54, "P99"},          {32, "DF"},           {100, "Clusters"},   {110, "SSofClus"},
    {101, "Fraction"},    {109, "mPSUsum"},     {111, "TotalPSU"},   {114, "L1SideCLMean"},
    {115, "U1SideCLMean"}, {116, "L1SideCLSum"}, {117, "U1SideCLSum"}, {125, "GeoMean"},
    {126, "GMStdErr"},    {128, "LowerCLGM"},   {127, "UpperCLGM"},  {129, "L1SideCLGM"},
    {130, "U1SideCLGM"},
};

// Adding or removing an entry without adjusting the expected count stops the build.
static_assert(sizeof kKeywords / sizeof kKeywords[0] == 51, "51 keyword entries");
static_assert(sizeof kColumns / sizeof kColumns[0] == 49, "49 code entries");

}  // namespace

extern "C" {

// Fills one dictionary for both directions: text keys lead to codes and integer keys lead to
// column names, the type of the key keeping them apart. The first failing insertion is reported
// and ends the work, with the earlier pairs already added.
int32_t build_statistic_dictionary(HostObject *dictionary) {
  int32_t status = 0;
  for (const KeywordEntry &k : kKeywords) {
    MethodArg args[2] = {text_arg(0, k.keyword, 8), int_arg(k.code)};
    status = invoke_method(dictionary, nullptr, assoc_add, 2, args);
    if (status < 0) {
      host_report_status(nullptr, status);
      return status;
    }
  }
  for (const CodeEntry &c : kColumns) {
    MethodArg args[2] = {int_arg(c.code), text_arg(0, c.column, std::strlen(c.column))};
    status = invoke_method(dictionary, nullptr, assoc_add, 2, args);
    if (status < 0) {
      host_report_status(nullptr, status);
      return status;
    }
  }
  return status;
}

// The caller must pass 8 characters padded with blanks, as in the table. The second argument
// starts as 0 and receives the code. When the keyword is not found the status is negative and
// *code keeps its old value.
int32_t lookup_statistic_keyword(HostObject *dictionary, const char *keyword8, int32_t *code) {
  MethodArg args[2] = {text_arg(0, keyword8, 8), int_arg(0)};
  int32_t status = invoke_method(dictionary, nullptr, assoc_find, 2, args);
  if (status >= 0) *code = args[1].value.i;
  return status;
}

}  // extern "C"
