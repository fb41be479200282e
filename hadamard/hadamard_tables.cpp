// Constant design tables of the Hadamard constructions.  The long sequence
// tables were produced offline (tools/hadamard_search) and are checked by the
// tests: every stored order yields a Hadamard matrix.
#include "hadamard/hadamard_tables.h"

#define RUNS(t) {t, (int32_t)(sizeof t / sizeof(int32_t))}

extern "C" {

const int32_t HADAMARD_SMALL_PRIMES[HADAMARD_SMALL_PRIME_COUNT] = {
    2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97};

const int32_t HADAMARD_BLOCK12_ARRAY_A[144] = {
    1, 1, 1, 2, -2, -3, 3, 3, 2, -3, 3, 3,
    1, -1, 2, -1, -2, 3, -3, 3, -2, 3, 3, 3,
    1, -2, -1, 1, 3, -3, -2, 2, 3, 3, -3, 3,
    2, 1, -1, -1, -3, -3, -3, -3, -3, -2, -2, 3,
    2, 3, -3, -3, 1, 1, 1, -3, 3, 2, 3, 2,
    2, -3, 3, -3, 1, -1, -3, -1, 3, -3, 2, -2,
    -3, 3, 2, -2, 1, 3, -1, 1, 2, -3, -3, 3,
    3, 3, 3, 3, -3, 1, -1, -1, 3, 2, -2, -2,
    -3, 3, -2, -2, -2, -3, -3, 3, 1, 1, 1, -3,
    3, -2, -3, -3, -3, 2, 2, 3, 1, -1, -3, -1,
    -3, -2, 3, -3, -3, -2, 3, -2, 1, 3, -1, 1,
    3, 3, 3, -3, 3, -2, 2, 2, -3, 1, -1, -1,
};

const int32_t HADAMARD_BLOCK12_ARRAY_B[144] = {
    1, 1, 1, 1, -1, -3, 3, 2, 1, -3, 2, 2,
    1, -1, 1, -1, -1, 2, -2, 3, -1, 2, 3, 3,
    1, -1, -1, 1, 2, -2, -1, 1, 3, 2, -3, 3,
    1, 1, -1, -1, -2, -2, -2, -3, -3, -1, -1, 3,
    1, 2, -2, -2, 1, 1, 1, -3, 3, 1, 3, 1,
    1, -3, 2, -2, 1, -1, -3, -1, 2, -3, 1, -1,
    -2, 3, 1, -1, 1, 3, -1, 1, 1, -3, -2, 2,
    3, 2, 3, 2, -3, 1, -1, -1, 2, 1, -1, -1,
    -2, 3, -1, -1, -1, -3, -3, 2, 1, 1, 1, -2,
    2, -1, -3, -3, -3, 1, 1, 2, 1, -1, -2, -1,
    -3, -1, 3, -3, -2, -1, 2, -1, 1, 2, -1, 1,
    3, 2, 2, -3, 3, -1, 1, 1, -2, 1, -1, -1,
};

const int32_t HADAMARD_WILLIAMSON_ARRAY[16] = {
    0, 1, 2, 3,
    -1, 0, -3, 2,
    -2, 3, 0, -1,
    -3, -2, 1, 0,
};

const int32_t HADAMARD_GS7_ARRAY[16] = {
    0, 1, 2, 3,
    -1, 0, 4, 5,
    -2, -4, 0, 6,
    -3, -5, -6, 0,
};

const int32_t HADAMARD_GS_ARRAY[16] = {
    0, 1, 2, 3,
    -1, 0, 7, -6,
    -2, -7, 0, 5,
    -3, 6, -5, 0,
};

const int32_t HADAMARD_BORDERED_ARRAY[16] = {
    0, 1, 2, 2,
    -1, 0, -3, 3,
    -3, 2, 0, -1,
    -3, -2, 1, 0,
};

const int32_t HADAMARD_GS7_BORDER_PREFIX[16] = {
    1, 1, 1, 1,
    1, -1, -1, 1,
    -1, -1, 1, 1,
    -1, 1, -1, 1,
};

const int32_t HADAMARD_GS7_BORDER_VALUES[16] = {
    1, 1, 1, 1,
    -1, 1, -1, 1,
    -1, 1, 1, -1,
    -1, -1, 1, 1,
};

const int32_t HADAMARD_GS7_ROW_PREFIX[16] = {
    -1, -1, 1, -1,
    -1, 1, 1, 1,
    -1, 1, -1, -1,
    1, 1, 1, -1,
};

const int32_t HADAMARD_BORDERED_BORDER_VALUES[16] = {
    1, -1, -1, -1,
    1, 1, 1, -1,
    1, -1, 1, 1,
    1, 1, -1, 1,
};

const int32_t HADAMARD_BORDERED_ROW_PREFIX[16] = {
    1, 1, 1, 1,
    1, -1, 1, -1,
    1, -1, -1, 1,
    1, 1, -1, -1,
};

static const int32_t TWIN_P0[16] = {
    -1, -1, -1, -1, 1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1, 1,
};

static const int32_t TWIN_P1[16] = {
    -1, -1, 1, 1, 1, -1, 1, -1, -1, 1, 1, -1, -1, -1, -1, 1,
};

static const int32_t TWIN_P2[16] = {
    -1, 1, 1, 1, -1, 1, -1, -1, 1, 1, -1, -1, -1, -1, 1, -1,
};

static const int32_t TWIN_P3[16] = {
    1, -1, -1, -1, -1, 1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1,
};

static const int32_t TWIN_S0[18] = {
    1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1,
};

static const int32_t TWIN_S1[18] = {
    0, 0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0,
};

static const int32_t BLOCK12_372_X1[16] = {
    0, 6, 3, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 3, 5,
};

static const int32_t BLOCK12_372_X2[17] = {
    0, 1, 5, 3, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 3, 5,
};

static const int32_t BLOCK12_372_X3[16] = {
    1, 2, 3, 1, 1, 2, 1, 4, 2, 4, 1, 2, 1, 1, 3, 2,
};

static const int32_t BLOCK12_612_X1[25] = {
    0, 1, 3, 3, 1, 2, 1, 1, 1, 3, 2, 5, 2, 2, 2, 5, 2, 3, 1, 1, 1, 2, 1, 3, 3,
};

static const int32_t BLOCK12_612_X2[24] = {
    0, 4, 3, 1, 2, 1, 1, 1, 3, 2, 5, 2, 2, 2, 5, 2, 3, 1, 1, 1, 2, 1, 3, 3,
};

static const int32_t BLOCK12_612_X3[28] = {
    1, 1, 2, 1, 4, 1, 1, 3, 1, 1, 1, 5, 2, 1, 2, 1, 2, 5, 1, 1, 1, 3, 1, 1, 4, 1, 2, 1,
};

static const int32_t BLOCK12_732_X1[32] = {
    0, 2, 2, 1, 2, 2, 2, 1, 1, 1, 1, 4, 2, 1, 5, 1, 6, 1, 5, 1, 2, 4, 1, 1, 1, 1, 2, 2, 2, 1, 2, 1,
};

static const int32_t BLOCK12_732_X2[31] = {
    4, 1, 1, 1, 1, 4, 3, 2, 2, 1, 1, 2, 1, 1, 3, 6, 3, 1, 1, 2, 1, 1, 2, 2, 3, 4, 1, 1, 1, 1, 3,
};

static const int32_t BLOCK12_732_X3[32] = {
    1, 3, 1, 1, 1, 1, 4, 3, 2, 2, 1, 1, 2, 1, 1, 3, 6, 3, 1, 1, 2, 1, 1, 2, 2, 3, 4, 1, 1, 1, 1, 3,
};

static const int32_t BLOCK12_756_X1[30] = {
    0, 4, 1, 2, 1, 1, 1, 4, 1, 1, 3, 1, 3, 3, 3, 6, 3, 3, 3, 1, 3, 1, 1, 4, 1, 1, 1, 2, 1, 3,
};

static const int32_t BLOCK12_756_X2[36] = {
    1, 1, 1, 3, 2, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 1, 1, 3, 8, 3, 1, 1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2,
    2, 3, 1, 1,
};

static const int32_t BLOCK12_756_X3[35] = {
    2, 1, 3, 2, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 1, 1, 3, 8, 3, 1, 1, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 2,
    3, 1, 1,
};


const int32_t *const HADAMARD_TWIN_PRIME_PATTERNS[4] = {TWIN_P0, TWIN_P1, TWIN_P2, TWIN_P3};
const int32_t *const HADAMARD_TWIN_PRIME_BLOCK_SELECT[2] = {TWIN_S0, TWIN_S1};

// order 52: four symmetric sequences of length 13, entries 1..6
static const int32_t WILLIAMSON_52[24] = {
    0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1,
};

// order 92: four symmetric sequences of length 23, entries 1..11
static const int32_t WILLIAMSON_92[44] = {
    0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1,
    0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1,
};

// order 100: four symmetric sequences of length 25, entries 1..12
static const int32_t WILLIAMSON_100[48] = {
    1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1,
    1, 1, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0,
};

// order 116: four symmetric sequences of length 29, entries 1..14
static const int32_t WILLIAMSON_116[56] = {
    1, 1, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1,
    0, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0,
    1, 0, 1, 1, 1, 0, 1, 1,
};

// order 172: four symmetric sequences of length 43, entries 1..21
static const int32_t WILLIAMSON_172[84] = {
    1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0,
    1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1,
    1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0, 1, 1,
    1, 1, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0,
};

// order 188: seven sequences of length 47
static const int32_t GS7_188[329] = {
    1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1,
    1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 1, 0,
    1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1,
    0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 0, 0, 1, 0, 1,
    1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0,
    1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 0, 0,
    0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1,
};

// order 340: character of GF(13^2), 87 runs
static const int32_t PALEY_SQUARE_340[87] = {
    0, 13, 2, 1, 1, 2, 3, 2, 1, 1, 4, 2, 1, 2, 1, 2, 2, 2, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 3, 4,
    8, 3, 1, 3, 2, 1, 1, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 1, 1, 1, 2, 3, 1, 3, 8, 4, 3, 1, 1, 1, 1, 1,
    1, 1, 3, 1, 1, 1, 1, 2, 2, 2, 1, 2, 1, 2, 4, 1, 1, 2, 3, 2, 1, 1, 1,
};

// order 580: character of GF(17^2), 147 runs
static const int32_t PALEY_SQUARE_580[147] = {
    1, 16, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 1, 2, 3, 2, 3, 2, 1, 1, 2, 4, 3, 1, 3, 8, 3, 1, 1,
    2, 1, 1, 3, 2, 2, 2, 2, 1, 1, 3, 1, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 4, 1, 1, 1, 2, 4, 2, 1, 2, 1,
    1, 1, 2, 1, 1, 1, 5, 1, 2, 6, 3, 6, 2, 1, 5, 1, 1, 1, 2, 1, 1, 1, 2, 1, 2, 4, 2, 1, 1, 1, 4, 1,
    1, 1, 1, 2, 1, 2, 1, 2, 1, 1, 3, 1, 1, 2, 2, 2, 2, 3, 1, 1, 2, 1, 1, 3, 8, 3, 1, 3, 4, 2, 1, 1,
    2, 3, 2, 3, 2, 1, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2,
};

// order 724: character of GF(19^2), 183 runs
static const int32_t PALEY_SQUARE_724[183] = {
    1, 18, 2, 1, 4, 7, 4, 1, 1, 1, 1, 3, 1, 1, 6, 1, 1, 3, 1, 2, 2, 2, 1, 1, 2, 1, 2, 1, 1, 2, 3, 1,
    3, 1, 1, 3, 2, 3, 1, 1, 3, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 2, 3, 3, 4, 2, 1, 2, 1, 2, 3, 1, 4, 1,
    1, 1, 2, 5, 2, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 2, 2, 2, 1, 1, 3, 4, 3, 1, 2, 3, 2, 1, 1, 1, 2, 3,
    2, 1, 3, 4, 3, 1, 1, 2, 2, 2, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 2, 5, 2, 1, 1, 1, 4, 1, 3, 2, 1, 2,
    1, 2, 4, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, 2, 3, 2, 3, 1, 1, 3, 2, 3, 1, 1, 3, 1, 3, 2, 1, 1, 2, 1,
    2, 1, 1, 2, 2, 2, 1, 3, 1, 1, 6, 1, 1, 3, 1, 1, 1, 1, 4, 7, 4, 1, 1,
};

// order 1060: character of GF(23^2), 267 runs
static const int32_t PALEY_SQUARE_1060[267] = {
    1, 22, 2, 2, 1, 1, 1, 1, 3, 3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 3, 2, 2, 2, 3, 1, 1, 2, 5, 2,
    2, 3, 1, 1, 1, 3, 2, 2, 3, 1, 2, 4, 3, 1, 2, 1, 3, 4, 2, 2, 5, 2, 1, 5, 1, 2, 6, 1, 3, 1, 1, 4,
    4, 4, 1, 1, 3, 2, 3, 2, 2, 1, 1, 3, 1, 1, 2, 2, 1, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 4, 1, 1, 1, 1,
    3, 1, 1, 2, 1, 1, 2, 1, 3, 5, 3, 1, 1, 1, 1, 5, 1, 1, 3, 1, 1, 1, 2, 1, 1, 1, 3, 3, 1, 2, 1, 3,
    1, 1, 4, 1, 4, 1, 1, 1, 4, 1, 4, 1, 1, 3, 1, 2, 1, 3, 3, 1, 1, 1, 2, 1, 1, 1, 3, 1, 1, 5, 1, 1,
    1, 1, 3, 5, 3, 1, 2, 1, 1, 2, 1, 1, 3, 1, 1, 1, 1, 4, 1, 1, 1, 1, 2, 1, 2, 1, 2, 1, 1, 2, 2, 1,
    1, 3, 1, 1, 2, 2, 3, 2, 3, 1, 1, 4, 4, 4, 1, 1, 3, 1, 6, 2, 1, 5, 1, 2, 5, 2, 2, 4, 3, 1, 2, 1,
    3, 4, 2, 1, 3, 2, 2, 3, 1, 1, 1, 3, 2, 2, 5, 2, 1, 1, 3, 2, 2, 2, 3, 1, 1, 2, 1, 1, 1, 2, 1, 1,
    1, 1, 3, 3, 3, 1, 1, 1, 1, 2, 1,
};

const HadamardStoredOrder HADAMARD_STORED_ORDERS[] = {
    {52, HADAMARD_KIND_WILLIAMSON, WILLIAMSON_52},
    {92, HADAMARD_KIND_WILLIAMSON, WILLIAMSON_92},
    {100, HADAMARD_KIND_WILLIAMSON, WILLIAMSON_100},
    {116, HADAMARD_KIND_WILLIAMSON, WILLIAMSON_116},
    {172, HADAMARD_KIND_WILLIAMSON, WILLIAMSON_172},
    {188, HADAMARD_KIND_GS7, GS7_188},
    {324, HADAMARD_KIND_TWIN_PRIME, nullptr},
    {340, HADAMARD_KIND_PALEY_II_SQUARE, PALEY_SQUARE_340},
    {372, HADAMARD_KIND_BLOCK12, HADAMARD_BLOCK12_ARRAY_A},
    {580, HADAMARD_KIND_PALEY_II_SQUARE, PALEY_SQUARE_580},
    {612, HADAMARD_KIND_BLOCK12, HADAMARD_BLOCK12_ARRAY_A},
    {724, HADAMARD_KIND_PALEY_II_SQUARE, PALEY_SQUARE_724},
    {732, HADAMARD_KIND_BLOCK12, HADAMARD_BLOCK12_ARRAY_B},
    {756, HADAMARD_KIND_BLOCK12, HADAMARD_BLOCK12_ARRAY_B},
    {1060, HADAMARD_KIND_PALEY_II_SQUARE, PALEY_SQUARE_1060},
};
const int HADAMARD_STORED_ORDER_COUNT = (int)(sizeof HADAMARD_STORED_ORDERS / sizeof HADAMARD_STORED_ORDERS[0]);

int hadamard_block12_runs(int32_t n, HadamardRunTable out[3]) {
  switch (n) {
    case 372: out[0] = RUNS(BLOCK12_372_X1); out[1] = RUNS(BLOCK12_372_X2); out[2] = RUNS(BLOCK12_372_X3); return 1;
    case 612: out[0] = RUNS(BLOCK12_612_X1); out[1] = RUNS(BLOCK12_612_X2); out[2] = RUNS(BLOCK12_612_X3); return 1;
    case 732: out[0] = RUNS(BLOCK12_732_X1); out[1] = RUNS(BLOCK12_732_X2); out[2] = RUNS(BLOCK12_732_X3); return 1;
    case 756: out[0] = RUNS(BLOCK12_756_X1); out[1] = RUNS(BLOCK12_756_X2); out[2] = RUNS(BLOCK12_756_X3); return 1;
    default: return 0;
  }
}

int hadamard_bordered_runs(int32_t n, HadamardRunTable out[3]) {
  (void)n;
  (void)out;
  return 0;
}

int32_t hadamard_paley_square_run_count(int32_t n) {
  switch (n) {
    case 340: return (int32_t)(sizeof PALEY_SQUARE_340 / sizeof(int32_t));
    case 580: return (int32_t)(sizeof PALEY_SQUARE_580 / sizeof(int32_t));
    case 724: return (int32_t)(sizeof PALEY_SQUARE_724 / sizeof(int32_t));
    case 1060: return (int32_t)(sizeof PALEY_SQUARE_1060 / sizeof(int32_t));
    default: return 0;
  }
}

}  // extern "C"
