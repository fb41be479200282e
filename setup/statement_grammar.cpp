// The procedure's statement language: its keyword table and its grammar, as
// the data that the host's parser interprets (notation in host/host_parser.h).
#include "setup/statement_grammar.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Turns one hand-kept list of token names into the packed tables that a parser reads, and bundles
// them with the grammar text in a single descriptor. The list is checked and packed during
// compilation, so a wrong order or an oversized table stops the build instead of surfacing at run
// time. From kEntries, make_tables builds kTables; kTemplate then points at kTables and kGrammar,
// and statement_grammar_template hands out its address. An entry's position in the list fixes its
// token number, so inserting a keyword renumbers all later ones, while the grammar text refers to
// keywords by name and needs no renumbering.
constexpr int kEntryCount = 269;

// Token classes, the one-character tokens, the keywords in ascending byte
// order (a trailing "$" marks an alias and is not typed), and the end entry.
constexpr const char *kEntries[kEntryCount] = {
    // 1 .. 19: token classes
    "ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE", "TIME", "DATETIME", "MISSING", "VLITERAL",
    "CATNAME", "QUMDS", "RESERVED1", "RESERVED2", "RESERVED3", "RESERVED4", "RESERVED5",
    // 20 .. 28: one-character tokens
    "(", ")", "*", "+", ",", "-", "/", ":", "=",
    // 29 .. 268: keywords
    "ADJ", "ADJDF$", "ADJUST", "ADJUSTMENT", "ALL", "ALLGEO", "ALLOWNEG$", "ALPHA", "ALT", "BON", "BONFERRONI",
    "BOOT$", "BOOTSTRAP", "BOX$", "BOXPLOT", "BRR", "BY", "CENTER", "CHAR", "CHARACTER", "CLASS", "CLASSES$",
    "CLDIFF", "CLM", "CLSUM", "CLUSTER", "CLUSTERS$", "COEF$", "COEFF$", "COEFFS$", "COEFS", "COV", "CV", "CVSUM",
    "DATA", "DEBUGBRR$", "DEBUGPQ$", "DEBUGZQPS$", "DECILE$", "DECILES", "DEFF", "DESCENDING", "DF", "DFADJ",
    "DIFF$", "DIFFESTS", "DIFFMEANS", "DIRECTRATIO$", "DIVISOR", "DOMAIN", "DOMAINPLOT$", "ESTIMATE", "EXCLUDE",
    "EXTERNAL", "FAY", "FMT", "FORMATED$", "FORMATTED", "FRAC$", "FRACTION$", "FULLER1$", "FULLER2$", "FULLER3$",
    "FULLSAMPLE", "GEOMEAN", "GMCLM", "GMSTDERR", "H", "HADAMARD", "HIST$", "HISTDENS$", "HISTOGRAM", "INTERNAL",
    "JACKKNIFE", "JACKMULT$", "JK", "JKCOEF$", "JKCOEFF$", "JKCOEFFS$", "JKCOEFS", "JKMULT$", "LABEL", "LCLBOUND$",
    "LCLM", "LCLSUM", "LGMCLM", "LIST", "LOWER$", "LOWERCLBOUND", "M$", "MAX", "MEAN", "MEDIAN", "METHOD$", "MH",
    "MIN", "MISSING", "MULT$", "N", "NAIVE$", "NAIVEQUANTILE$", "NAIVEQVAR", "NAIVEVARQ$", "NAME", "NAMELABEL",
    "NBIN$", "NBINS", "NCLU$", "NCLUSTER", "NEG$", "NEGATIVE", "NEGWT$", "NMISS", "NOADJQ", "NOBS", "NOCOLLAPSE$",
    "NOMCAR", "NONE", "NONSYMCL", "NOPRINT", "NOSPARSE", "NOTSORTED", "NUMERIC", "ONLY", "ORDER", "ORVANTIS", "OUT",
    "OUTJACKMULT$", "OUTJKCOEF$", "OUTJKCOEFF$", "OUTJKCOEFFS$", "OUTJKCOEFS", "OUTJKMULT$", "OUTPOSTWEIGHTS",
    "OUTPOSTWGT$", "OUTPOSTWT$", "OUTPSWEIGHT$", "OUTPSWGT", "OUTPSWGTS$", "OUTPSWT$", "OUTWEIGHT$", "OUTWEIGHTS",
    "OUTWGT$", "OUTWGTS$", "OUTWT$", "OUTWTS$", "P$", "PACKD$", "PACKDOMAIN", "PACKVAR", "PCTL$", "PERCENTILE",
    "PERCENTILES$", "PLOT$", "PLOTS", "POSTPCT", "POSTPERCENT$", "POSTSTRATA", "POSTSTRATUM$", "POSTTOTAL",
    "POSTTOTALS", "POSTVAR$", "PRINTH", "PROBT$", "PRT$", "PSCONTROL$", "PSPCT", "PSTOTAL", "Q$", "Q1", "Q3",
    "QNTL$", "QUANTILE", "QUANTILES$", "QUARTILE$", "QUARTILES", "R", "RANGE", "RATE$", "RATIO", "RAW", "REPCOEF$",
    "REPCOEFF$", "REPCOEFFS$", "REPCOEFS", "REPLICATE$", "REPLICATES", "REPMULT$", "REPS", "REPWEIGHT$",
    "REPWEIGHTS", "REPWGT$", "REPWGTS$", "REPWT$", "REPWTS$", "SAMPLE", "SAMPSIZE", "SEED", "STACKING", "STD",
    "STDERR", "STRATA", "STRATUM$", "SUBGROUP$", "SUM", "SUMMARY", "SUMMARYPANEL$", "SUMMARYPLOT$", "SUMWGT", "T",
    "TAYLOR", "TO", "TOTAL$", "TOTALPSU$", "UCLBOUND$", "UCLM", "UCLSUM", "UGMCLM", "UNFMT", "UNFORMATTED",
    "UNPACK", "UNPACKPANEL$", "UNPACKPANELS$", "UNPANEL$", "UNUSEDREPS$", "UPPER$", "UPPERCLBOUND", "VAR",
    "VARHEADER", "VARIABLES$", "VARMETHOD", "VARSUM", "VHEADER$", "WEIGHT", "WGT", "ZELK$", "_ALL_",
    "_CHARACTER_", "_CHAR_", "_NUMERIC_",
    // 269: end of the table
    "$$$",
};

// Counts characters up to the terminating zero in a form usable in constant expressions, as the
// array size and the assertions below require. The pointer must not be null. If kEntryCount
// exceeds the number of names listed, the leftover elements of kEntries are null and reading them
// here during constant evaluation fails the build; too many names for the count fail as excess
// initializers.
constexpr size_t length_of(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Gives the exact size of the packed text and so sizes KeywordTables::texts. It has to follow the
// same layout as make_tables: a change to what is stored per entry must be made in both.
constexpr size_t text_bytes() {
  size_t n = 0;
  // The extra 1 is the length byte in front of each text; no terminating zero is stored. ENDJB
  // therefore takes 6 bytes and QS takes 3.
  for (const char *e : kEntries) n += 1 + length_of(e);
  return n;
}

// Proves the order by comparing each keyword with its predecessor. Byte order puts "$" before the
// letters and "_" after the capitals, so BOOT$ precedes BOOTSTRAP, and _CHARACTER_ precedes _CHAR_
// because "A" is less than "_". A name that is a prefix of another comes first, as PERCENTILE does
// before PERCENTILES$.
constexpr bool keywords_ascending() {
  // Token numbers start at 1 and array indexes at 0, so index TOKEN_FIRST_KEYWORD is the second
  // keyword and i - 1 the first. The loop stops before the last element because the end entry
  // "$$$" sorts below "_NUMERIC_" and would break the order.
  for (int i = TOKEN_FIRST_KEYWORD; i < kEntryCount - 1; ++i) {
    // The views make the comparison go by content; comparing the const char pointers themselves
    // would compare addresses.
    std::string_view a(kEntries[i - 1]), b(kEntries[i]);
    // The strict comparison rejects duplicates as well as misplaced names.
    if (!(a < b)) return false;
  }
  return true;
}

// Catches a shift between the blocks of the list. Adding a one-character token without moving
// TOKEN_FIRST_KEYWORD, for instance, would leave "=" at the tested index, where a name beginning
// with "A" is expected.
static_assert(kEntries[TOKEN_FIRST_KEYWORD - 1][0] == 'A' && kEntries[kEntryCount - 2][0] == '_',
              "the keywords are entries 29 to 268");
static_assert(keywords_ascending(), "keywords must be in ascending byte order");
// Besides the offsets, this bound covers the total size, which the descriptor also holds in 16
// bits.
static_assert(text_bytes() < 65536, "keyword offsets are 16-bit");

// Parallel arrays: element i of offsets, numbers and classes describes entry i of kEntries, whose
// token number is i + 1.
struct KeywordTables {
  // The entries lie back to back, each as a length byte followed by its characters, with any
  // trailing "$" kept and counted in the length.
  uint8_t texts[text_bytes()];
  // Each offset leads to the length byte of an entry, not to its first character. The first three
  // are 0 for ENDJB, 6 for NAMEX and 12 for QS.
  uint16_t offsets[kEntryCount];
  uint16_t numbers[kEntryCount];
  uint8_t classes[kEntryCount];
};

// Packs the list in one pass, with pos as the next free byte of texts. Because it runs as a
// constant expression, writing past the end of texts would be a compile error rather than a memory
// overwrite.
constexpr KeywordTables make_tables() {
  // The braces zero all arrays first; before C++20 a constexpr function may not declare an
  // uninitialized variable.
  KeywordTables t{};
  size_t pos = 0;
  for (int i = 0; i < kEntryCount; ++i) {
    size_t n = length_of(kEntries[i]);
    // Must be taken before the length byte is written, since that write advances pos. The cast
    // loses nothing, as the total is asserted to be below 65536.
    t.offsets[i] = (uint16_t)pos;
    // One byte holds the length, which limits an entry to 255 characters.
    t.texts[pos++] = (uint8_t)n;
    for (size_t k = 0; k < n; ++k) t.texts[pos++] = (uint8_t)kEntries[i][k];
    t.numbers[i] = (uint16_t)(i + 1);
    int number = i + 1;
    // The class is chosen by number and not by text, because FMT and MISSING each occur twice in
    // the list, once as a token class and once as a keyword. The end entry is tested first, and
    // whatever is neither the end nor in the range NAMEX to MISSING is plain, including the
    // one-character tokens and the keywords.
    t.classes[i] = number == kEntryCount                                  ? GRAMMAR_CLASS_END
                   : (number >= TOKEN_NAMEX && number <= TOKEN_MISSING) ? GRAMMAR_CLASS_VALUE
                                                                          : GRAMMAR_CLASS_PLAIN;
  }
  return t;
}

// Being constexpr, the tables are built by the compiler and have static storage, so the addresses
// placed in the descriptor stay valid for the whole run.
constexpr KeywordTables kTables = make_tables();

// The grammar.  Cells and flags are those of the option record and of the
// nodes that DOMAIN, RATIO, ESTIMATE and DIFFESTS statements make.
constexpr char kGrammar[] = R"GRAMMAR(
# ---- the procedure statement ---------------------------------------------
procedure = ORVANTIS @node(43) { proc_option } <end> ;

proc_option "an option of the ORVANTIS statement" =
    DATA '=' <dataset> @dataset(1)
  | (TOTAL$ | N) '=' @flag(1) ( <number> @range(1) @value(2,1) | <dataset> @dataset(32) )
  | (RATE$ | R) '=' @flag(2) ( <number> @range(0,100) @value(3,1) | <dataset> @dataset(33) )
  | NOPRINT @flag(3)
  | STACKING @flag(7)
  | MISSING @flag(6)
  | ALPHA '=' <number> @range(0,1) @value(10,1)
  | statistic_keyword @append(4,2)
  | (PERCENTILE | PERCENTILES$ | PCTL$ | P$) '=' <(numlist)> @list(11,4)
  | (QUANTILE | QUANTILES$ | QNTL$ | Q$) '=' <(numlist)> @list(29,4)
  | ORDER '=' order_value
  | NOMCAR @flag(11)
  | (VARMETHOD | METHOD$ | M$) '=' @flag(8) variance_method
  | NOSPARSE @flag(12)
  | DEBUGBRR$ @flag(13)
  | DEBUGPQ$ @flag(22)
  | ZELK$ @flag(16)
  | NONSYMCL @flag(17)
  | (QUARTILES | QUARTILE$) @flag(18)
  | (DECILES | DECILE$) @flag(19)
  | UNUSEDREPS$ @flag(23)
  | DIRECTRATIO$ @flag(24)
  | DEBUGZQPS$ @flag(27)
  | (PLOTS | PLOT$) @flag(29) [ '(' { global_plot_option } ')' ] [ '=' plot_requests ]
  | (VARHEADER | VHEADER$) '=' @flag(51) varheader_value
  ;

statistic_keyword "a statistic keyword" =
    NOBS | MIN | MAX | SUM | VARSUM | CLSUM | LCLSUM | UCLSUM | SUMWGT | NMISS | RANGE | MEAN | VAR | STD
  | STDERR | DEFF | CV | CVSUM | T | PRT$ | PROBT$ | CLM | LCLM | UCLM | MEDIAN | Q1 | Q3 | RATIO | NCLU$
  | NCLUSTER | FRAC$ | FRACTION$ | TOTALPSU$ | DF | ALL | ALLGEO | GEOMEAN | GMSTDERR | LGMCLM | UGMCLM
  | GMCLM ;

order_value "DATA, FORMATTED or INTERNAL" =
    DATA @const(12,1)
  | (FORMATTED | FORMATED$ | EXTERNAL | FMT) @const(12,3)
  | (INTERNAL | RAW | UNFORMATTED | UNFMT) @const(12,4) ;

varheader_value "NAME, LABEL or NAMELABEL" =
    NAME @const(42,1) | LABEL @const(42,2) | NAMELABEL @const(42,3) ;

variance_method "TAYLOR, JK (or JACKKNIFE), BRR or BOOTSTRAP (or BOOT)" =
    TAYLOR @const(14,1)
  | (JACKKNIFE | JK) @const(14,2) [ '(' { jackknife_option } ')' ]
  | (BOOTSTRAP | BOOT$) @const(14,5) [ '(' { bootstrap_option } ')' ]
  | BRR @const(14,6) [ '(' { brr_option } ')' ] ;

outweights = OUTWEIGHTS | OUTWEIGHT$ | OUTWTS$ | OUTWT$ | OUTWGTS$ | OUTWGT$ ;
negative = NEGATIVE | NEG$ | NEGWT$ | ALLOWNEG$ ;
naive = NAIVEQVAR | NAIVEVARQ$ | NAIVEQUANTILE$ | NAIVE$ ;
dfadj = DFADJ | ADJDF$ ;
unpack = UNPACK | UNPACKPANEL$ | UNPACKPANELS$ | UNPANEL$ ;
nbins = (NBINS | NBIN$) '=' <integer> @range(1,10000) @value(40,1) ;

center_value "REPS or SAMPLE" =
    (REPS | REPLICATES | REPLICATE$) @const(43,1)
  | (SAMPLE | FULLSAMPLE) @const(43,0) ;

jackknife_option "a jackknife option" =
    (OUTJKCOEFS | OUTJKCOEF$ | OUTJKCOEFFS$ | OUTJKCOEFF$ | OUTJKMULT$ | OUTJACKMULT$) '=' <outdataset> @dataset(28)
  | outweights '=' <outdataset> @dataset(26)
  | dfadj @flag(20)
  | CENTER '=' center_value
  | naive @flag(44)
  | FULLER1$ @flag(45)
  | FULLER2$ @flag(46)
  | FULLER3$ @flag(47) ;

bootstrap_option "a bootstrap option" =
    SEED '=' <number> @value(15,1)
  | dfadj @flag(54)
  | CENTER '=' center_value
  | REPS '=' <integer> @range(2) @value(16,1)
  | negative @flag(50)
  | (MH | SAMPSIZE | M$) '=' @flag(53) mh_value
  | outweights '=' <outdataset> @dataset(26) ;

mh_value "a sample size, a list of sample sizes or a data set" =
    <integer> @range(1) @value(17,1)
  | <(numlist)> @list(17,4)
  | <dataset> @dataset(18) ;

brr_option "a BRR option" =
    REPS '=' <integer> @range(2) @value(19,1)
  | CENTER '=' center_value
  | (HADAMARD | H) '=' <dataset> @dataset(20)
  | FAY @flag(10) [ '=' <number> @range(0,1) @value(21,1) ]
  | PRINTH @flag(14)
  | outweights '=' <outdataset> @dataset(26)
  | dfadj @flag(21)
  | naive @flag(44)
  | FULLER1$ @flag(45)
  | FULLER2$ @flag(46)
  | FULLER3$ @flag(47) ;

global_plot_option "a global plot option" =
    unpack @flag(30)
  | ONLY @flag(31)
  | nbins ;

plot_requests "a plot request" =
    plot_request
  | '(' { plot_request } ')' ;

plot_request "a plot request" =
    ALL @flag(32)
  | NONE @flag(33)
  | (HISTOGRAM | HIST$ | HISTDENS$) @flag(34) [ '(' nbins ')' ]
  | (BOXPLOT | BOX$) @flag(35)
  | (DOMAIN | DOMAINPLOT$) @flag(38) [ '(' { domain_plot_option } ')' ]
  | (SUMMARY | SUMMARYPLOT$ | SUMMARYPANEL$) @flag(36) [ '(' { summary_plot_option } ')' ] ;

domain_plot_option "a domain plot option" =
    unpack @flag(39) | EXCLUDE @flag(40) | PACKVAR @flag(41) | (PACKDOMAIN | PACKD$) @flag(42) ;

summary_plot_option "a summary plot option" =
    unpack @flag(37) | nbins ;

# ---- the other statements ------------------------------------------------
statement "a statement of the ORVANTIS procedure" =
    by_statement | var_statement | class_statement | strata_statement | cluster_statement
  | weight_statement | repweights_statement | poststrata_statement | domain_statement
  | ratio_statement | estimate_statement | diffests_statement ;

by_statement = BY <bylist> @list(0,3) <end> ;
var_statement = (VAR | VARIABLES$) <varlist> @list(9,3) <end> ;
class_statement = (CLASS | CLASSES$) <varlist> @list(5,3) <end> ;
strata_statement =
    (STRATA | STRATUM$) <varlist> @list(6,3) [ '/' { strata_option } ] <end> ;
strata_option "NOCOLLAPSE or LIST" = NOCOLLAPSE$ @flag(4) | LIST @flag(5) ;
cluster_statement = (CLUSTER | CLUSTERS$) <varlist> @list(7,3) <end> ;
weight_statement = (WEIGHT | WGT) <variable> @list(8,1) <end> ;

repweights_statement =
    (REPWEIGHTS | REPWEIGHT$ | REPWGT$ | REPWGTS$ | REPWT$ | REPWTS$) <varlist> @list(22,3)
    [ '/' { repweights_option } ] <end> ;
repweights_option "a REPWEIGHTS option" =
    DF '=' <number> @range(0) @value(25,1)
  | (JKCOEFS | JKCOEF$ | JKCOEFFS$ | JKCOEFF$ | JKMULT$ | JACKMULT$) @flag(48) '=' coefficients
  | (REPCOEFS | REPCOEF$ | REPCOEFFS$ | REPCOEFF$ | REPMULT$ | COEFS | COEF$ | COEFFS$ | COEFF$ | MULT$)
      @flag(49) '=' coefficients
  | negative @flag(52) ;
coefficients "a list of coefficients or a data set" =
    <numlist> @list(27,4) | <dataset> @dataset(31) ;

poststrata_statement =
    (POSTSTRATA | POSTSTRATUM$ | POSTVAR$) <varlist> @list(34,3) '/' @flag(25) poststrata_control
    [ (OUTPSWGT | OUT | OUTPSWEIGHT$ | OUTPSWGTS$ | OUTPSWT$ | OUTPOSTWT$ | OUTPOSTWEIGHTS | OUTPOSTWGT$)
        '=' <outdataset> @flag(26) @dataset(39)
    | NOADJQ @flag(43) ]
    <end> ;
poststrata_control "POSTTOTAL= or POSTPCT=" =
    (POSTTOTAL | PSCONTROL$ | PSTOTAL | POSTTOTALS) '=' ( <(numlist)> @list(37,4) | <dataset> @dataset(35) )
  | (POSTPCT | PSPCT | POSTPERCENT$) '=' ( <(numlist)> @list(38,4) | <dataset> @dataset(36) ) ;

domain_statement =
    (DOMAIN | SUBGROUP$) @node(14) domain_effect { domain_effect } [ '/' { domain_option } ] <end> ;
domain_effect "a domain effect" = @number(13,-1,var) domain_member { '*' domain_member } ;
domain_member = <variable> @list(13,1) ( level_list { level_list } @close(11,10) @number(14,1) | @number(14,0) ) ;
level_list = '(' @flag(9) <text> @append(10,5) { [ ',' ] <text> @append(10,5) } ')' ;
domain_option "a DOMAIN option" =
    dfadj @flag(1)
  | (DIFFMEANS | DIFF$) @flag(2) [ '=' ALL @const(1,1) ]
  | CLDIFF @flag(11)
  | LOWER$ @flag(12)
  | UPPER$ @flag(13)
  | COV @flag(10)
  | (ADJ | ADJUST | ADJUSTMENT) @flag(8) '=' (BON | BONFERRONI) @const(9,1) ;

ratio_statement =
    RATIO @node(5) [ <text> @value(3,5) ] <varlist> @list(1,3) [ '/' <varlist> @list(2,3) ]
    [ '(' { ratio_bound } ')' ] <end> ;
ratio_bound "LOWERCLBOUND= or UPPERCLBOUND=" =
    (LOWERCLBOUND | LOWER$ | LCLBOUND$) '=' <number> @flag(1) @value(4,1)
  | (UPPERCLBOUND | UPPER$ | UCLBOUND$) '=' <number> @flag(2) @value(5,1) ;

estimate_statement =
    ESTIMATE @node(10) <text> @value(1,5) { estimate_term } [ '/' { estimate_option } ] <end> ;
estimate_term "a coefficient or a variable" =
    <number> @list(3,4)
  | <variable> @list(2,1) [ '(' <text> @append(4,5) { [ ',' ] <text> @append(4,5) } ')' ] ;
estimate_option "DIVISOR= or ALT" = DIVISOR '=' <number> @value(5,1) | ALT @flag(1) ;

diffests_statement = DIFFESTS @node(2) <text> @value(1,5) '-' <text> @value(2,5) <end> ;
)GRAMMAR";

// The descriptor's static part: header words, then the table slots.
const GrammarDescriptor kTemplate = [] {
  // The braces zero whatever is not assigned below, including any table slots left for others to
  // fill.
  GrammarDescriptor d{};
  d.version = GRAMMAR_VERSION;
  // Tokens use the numbers 1 to 269, so the first number free for a grammar rule is 270. It is
  // derived from kEntryCount and moves along when a keyword is added.
  d.first_nonterminal = kEntryCount + 1;
  d.token_count = kEntryCount;
  // One less than the array size, to leave out the terminating zero of the literal.
  d.grammar_length = (uint32_t)(sizeof kGrammar - 1);
  d.end_class = GRAMMAR_CLASS_END;
  d.value_class = GRAMMAR_CLASS_VALUE;
  d.plain_class = GRAMMAR_CLASS_PLAIN;
  // Counts the length bytes as well as the characters, since it is the size of the whole packed
  // array.
  d.keyword_text_bytes = (uint16_t)sizeof kTables.texts;
  d.token_class_count = TOKEN_CLASS_COUNT;
  // Spelled out by character because the name fills all eight places; a string literal would need
  // a ninth for its terminating zero and would not compile. Readers must therefore take eight
  // characters and not look for a terminator in them.
  const char name[8] = {'O', 'R', 'V', 'A', 'N', 'T', 'I', 'S'};
  for (int i = 0; i < 8; ++i) d.procedure_name[i] = name[i];
  // The slots hold addresses, not copies, so every copy of the descriptor shares the same grammar
  // text and tables.
  d.tables[GRAMMAR_TABLE_TEXT] = kGrammar;
  d.tables[GRAMMAR_TABLE_KEYWORD_TEXTS] = kTables.texts;
  d.tables[GRAMMAR_TABLE_KEYWORD_OFFSETS] = kTables.offsets;
  d.tables[GRAMMAR_TABLE_TOKEN_NUMBERS] = kTables.numbers;
  d.tables[GRAMMAR_TABLE_CLASS_BYTES] = kTables.classes;
  return d;
}();

}  // namespace

extern "C" {

// Returns the one shared, read-only object, which the caller must not free. Code that has to set
// further fields needs its own copy of the descriptor.
const GrammarDescriptor *statement_grammar_template(void) { return &kTemplate; }

// Counts all 269 entries of the table, including the token classes, the one-character tokens and
// the end entry; the keywords proper, 29 to 268, number 240. It is the right bound for walking the
// parallel arrays.
int32_t statement_keyword_count(void) { return kEntryCount; }

}  // extern "C"
