/*
 * Records of the statement parser, shared by the module and the host.
 *
 * The statement language belongs to the module: it hands the host a
 * GrammarDescriptor (its keyword table and its grammar, as data) and the
 * host's parser interprets it over the statements of the step, leaving one
 * StatementNode per statement that has a node of its own (the first node is
 * the option record of the whole step) with StatementValue cells.
 */
#ifndef ORV_HOST_PARSER_H
#define ORV_HOST_PARSER_H

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Parse results                                                             */
/* ------------------------------------------------------------------------ */

/* value_kind of a StatementValue.  Every nonzero kind means "given". */
#define STMT_VALUE_NONE 0
#define STMT_VALUE_NUMBER 2       /* value.number; also the constants of keyword values */
#define STMT_VALUE_NUMBER_LIST 3  /* value.count doubles at items */
#define STMT_VALUE_DATASET 4      /* value.pointer: the host's data-set reference (HostDataSet) */
#define STMT_VALUE_VARIABLES 5    /* value.count 32-bit variable numbers at items */
#define STMT_VALUE_TEXT 6         /* value.count characters at items, NUL-terminated */
#define STMT_VALUE_KEYWORDS 7     /* value.count 8-character blank-padded names at items */
#define STMT_VALUE_TEXT_LIST 8    /* value.count StatementText records at items */

/* A value cell of a statement: 24 bytes. */
typedef struct StatementValue {
  uint8_t value_kind; /* STMT_VALUE_ kind; 0 when the item was not given */
  uint8_t reserved[7];
  union {
    double number;  /* a single number */
    int32_t count;  /* the length of a list or of a text */
    void *pointer;  /* a data-set reference */
  } value;
  void *items; /* the list's items or the text's characters */
} StatementValue;

/* One text of a text list. */
typedef struct StatementText {
  int32_t length;
  int32_t reserved;
  const char *text; /* NUL-terminated */
} StatementText;

/* One parsed statement with a node of its own. */
typedef struct StatementNode {
  struct StatementNode *next;
  char statement_name[8];   /* the statement keyword as typed, upper case, blank-padded */
  uint8_t option_flags[8];  /* flag n: bit 0x80 >> (n % 8) of byte n / 8 */
  StatementValue *values;   /* cells 0 .. value_count - 1 */
  int32_t value_count;
  int32_t line;             /* source line of the statement keyword */
} StatementNode;

#define STATEMENT_FLAG(node, n) ((((node)->option_flags[(n) / 8]) & (0x80u >> ((n) % 8))) != 0)

/* ------------------------------------------------------------------------ */
/* The parse run                                                             */
/* ------------------------------------------------------------------------ */

struct ProcOptionBlock;
typedef int32_t (*ParserCallback)(struct ProcOptionBlock *block);

/* The module's callbacks of one parse (256 bytes). */
typedef struct ProcOptionBlock {
  ParserCallback stop_callback;      /* called after a failed or stopped parse */
  ParserCallback statement_callback; /* called before each statement: 1 drops it, 0 keeps it */
  int32_t stop_code;
  int32_t reserved0;
  uint8_t reserved[232];
} ProcOptionBlock;

/* The module's parse state, owned by the procedure instance (400 bytes). */
typedef struct StatementState {
  StatementNode *statements;       /* the option record, then the nodes of their own */
  int16_t parse_status;            /* nonzero when the parse failed or was stopped */
  uint8_t trace_syntax;            /* SYN trace of the DEBUG setting */
  uint8_t trace_semantics;         /* SEM trace */
  int32_t reserved0;
  ProcOptionBlock *option_block;   /* during the parse */
  void *handles[3];                /* host parser handles b, a, c */
  uint8_t parser_area[344];        /* owned by the host (host_init_parser_area) */
  uint8_t reserved1[8];
} StatementState;

/* ------------------------------------------------------------------------ */
/* The grammar description                                                   */
/* ------------------------------------------------------------------------ */

/*
 * Keyword table: four parallel tables over the token entries 1 .. count.
 *  - texts: length-prefixed 8-bit texts laid end to end (one length byte,
 *    then the characters), ending with the entry "$$$";
 *  - offsets: per entry the 16-bit offset of its length byte in texts;
 *  - numbers: per entry its 16-bit token number (its position, from 1);
 *  - classes: per entry a class byte: GRAMMAR_CLASS_VALUE for the
 *    value-bearing token classes, GRAMMAR_CLASS_END for the end entry,
 *    GRAMMAR_CLASS_PLAIN for every other entry.
 * Entries 1 to 19 are the host's token classes (TOKEN_ below), 20 to 28 the
 * one-character tokens ( ) * + , - / : =, then the keywords in ascending
 * byte order.  A keyword text ending in "$" is a marked alias: the mark is
 * not part of what the user types.
 *
 * Grammar: a text in the notation below, which the host compiles once per
 * descriptor and interprets by recursive descent.
 *
 *   rule-name ["label"] = expression ;      a rule; the label names it in
 *                                            "expected ..." messages
 *   a b c          sequence                  a | b    ordered choice
 *   [ a ]          optional                  { a }    zero or more
 *   ( a )          grouping
 *   KEYWORD        a name equal to a keyword entry (with its mark, if any)
 *   '='            a one-character token
 *   <number> <integer> <text> <variable> <varlist> <bylist> <numlist>
 *   <(numlist)> <dataset> <outdataset> <end>
 *                  host constructs: a number (optionally signed), an
 *                  integer, a quoted string, one variable, a variable list,
 *                  a BY list, a number list (bare or in parentheses), a
 *                  data-set reference with options (one the step reads, or
 *                  one it writes), the end of the statement
 *   @action(a,b,...)  a semantic action (GRAMMAR_ACTION_ names below, in
 *                  lower case without the prefix: @node, @flag, @const,
 *                  @value, @append, @list, @dataset, @range, @number,
 *                  @close)
 *   # ...          comment to the end of the line
 *
 * The rule "procedure" parses the first statement of a step and "statement"
 * every other one; each statement rule begins with its keyword.
 *
 * Actions (applied in order once a statement has parsed):
 *   @node(n)           start a node of its own with cells 0 .. n
 *   @flag(n)           set flag n of the current node
 *   @const(c,v)        cell c = the number v
 *   @value(c,k)        cell c = the last value: k 1 a number, 5 a text
 *   @append(c,k)       append to cell c: k 2 the last keyword as an
 *                      8-character name, 5 the last text
 *   @list(c,k)         append to cell c the last list: k 1 one variable,
 *                      3 a variable list, 4 a number list
 *   @dataset(c)        cell c = the last data-set reference
 *   @range(lo[,hi])    the last number must lie in [lo, hi]
 *   @number(c,v[,var]) append the number v to the number list of cell c
 *                      (with "var": to its variable list)
 *   @close(n,t)        append the number of texts in cell t to the number
 *                      list of cell n
 */

#define GRAMMAR_CLASS_PLAIN 10
#define GRAMMAR_CLASS_VALUE 50
#define GRAMMAR_CLASS_END 127

/* Token classes (token numbers 1 .. 19). */
enum {
  TOKEN_ENDJB = 1,
  TOKEN_NAMEX = 2,
  TOKEN_QS = 3,
  TOKEN_INT = 4,
  TOKEN_NBR = 5,
  TOKEN_COMPOUND = 6,
  TOKEN_FMT = 7,
  TOKEN_DATE = 8,
  TOKEN_TIME = 9,
  TOKEN_DATETIME = 10,
  TOKEN_MISSING = 11,
  TOKEN_VLITERAL = 12,
  TOKEN_CATNAME = 13,
  TOKEN_QUMDS = 14,
  TOKEN_OTHER = 15,  /* any other printable character (the first reserved class) */
  TOKEN_CLASS_COUNT = 19,
  TOKEN_LPAREN = 20,
  TOKEN_RPAREN = 21,
  TOKEN_STAR = 22,
  TOKEN_PLUS = 23,
  TOKEN_COMMA = 24,
  TOKEN_MINUS = 25,
  TOKEN_SLASH = 26,
  TOKEN_COLON = 27,
  TOKEN_EQUALS = 28,
  TOKEN_FIRST_KEYWORD = 29,
};

enum {
  GRAMMAR_ACTION_NODE = 1,
  GRAMMAR_ACTION_FLAG = 2,
  GRAMMAR_ACTION_CONST = 3,
  GRAMMAR_ACTION_VALUE = 4,
  GRAMMAR_ACTION_APPEND = 5,
  GRAMMAR_ACTION_LIST = 6,
  GRAMMAR_ACTION_DATASET = 7,
  GRAMMAR_ACTION_RANGE = 8,
  GRAMMAR_ACTION_NUMBER = 9,
  GRAMMAR_ACTION_CLOSE = 10,
};

/* Table slots of the descriptor. */
enum {
  GRAMMAR_TABLE_TEXT = 0,          /* const char *: the grammar text */
  GRAMMAR_TABLE_KEYWORD_TEXTS = 8, /* const uint8_t * */
  GRAMMAR_TABLE_KEYWORD_OFFSETS = 9, /* const uint16_t * */
  GRAMMAR_TABLE_TOKEN_NUMBERS = 10,  /* const uint16_t * */
  GRAMMAR_TABLE_CLASS_BYTES = 11,    /* const uint8_t * */
  GRAMMAR_TABLE_COUNT = 15,
};

#define GRAMMAR_VERSION 1

/* 328 bytes; built by the module from a static template. */
typedef struct GrammarDescriptor {
  uint16_t version;            /* 0x00: GRAMMAR_VERSION */
  uint16_t first_nonterminal;  /* 0x02: 270, the first number after the tokens */
  uint16_t token_count;        /* 0x04: entries of the keyword table (269) */
  uint16_t reserved0;          /* 0x06 */
  uint32_t grammar_length;     /* 0x08: bytes of the grammar text */
  uint16_t end_class;          /* 0x0C: GRAMMAR_CLASS_END */
  uint16_t value_class;        /* 0x0E: GRAMMAR_CLASS_VALUE */
  uint16_t plain_class;        /* 0x10: GRAMMAR_CLASS_PLAIN */
  uint16_t keyword_text_bytes; /* 0x12: bytes of the keyword texts */
  uint32_t token_class_count;  /* 0x14: 19 */
  char procedure_name[8];      /* 0x18: the procedure statement's keyword, blank-padded */
  const void *tables[GRAMMAR_TABLE_COUNT]; /* 0x20 */
  void *parser_routine_a;      /* 0x98: host-callable entries made by the module */
  void *parser_routine_b;      /* 0xA0 */
  void *current_statement;     /* 0xA8 */
  uint8_t reserved1[152];      /* 0xB0 */
} GrammarDescriptor;

#ifdef __cplusplus
}
static_assert(sizeof(StatementValue) == 24, "a value cell is 24 bytes");
static_assert(sizeof(ProcOptionBlock) == 256, "the option block is 256 bytes");
static_assert(sizeof(StatementState) == 400, "the statement state is 400 bytes");
static_assert(sizeof(GrammarDescriptor) == 328, "the grammar descriptor is 328 bytes");
#endif

#endif
