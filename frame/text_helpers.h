// Text and character helpers: counted blank-padded fields, NUL-terminated and
// UTF-16 texts.
#ifndef ORV_FRAME_TEXT_HELPERS_H
#define ORV_FRAME_TEXT_HELPERS_H

#include <stdint.h>

#include "frame/return_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATUS_FIELD_OVERFLOW ((int32_t)0x8000200du)

// Moves the field's text to the left ('L'/'l'), right ('R'/'r') or centre
// ('C'/'c') and blank-fills the rest; any other mode moves nothing.  Out: the
// text's length without leading and trailing blanks and its start (either
// pointer may be null).
void justify_in_field(char *field, int32_t width, char mode, int32_t *text_length, int32_t *start);
// The value right-aligned in decimal; 0, or STATUS_FIELD_OVERFLOW with the
// field filled with '*' when it does not fit.
int32_t format_int_in_field(int32_t value, char *field, int32_t width);
// k >= 0: copies min(length, k) bytes and blank-fills up to k bytes;
// k < 0: copies min(length, -k - 1) bytes and appends a NUL.  Returns the
// bytes copied (0 for a null text, which gives k blanks, or an empty
// NUL-terminated text when k < 0).  Overlapping areas are copied correctly.
int32_t copy_to_field(const char *text, int64_t length, char *buffer, int32_t k);
// Case-blind blank-padded comparison through the host's upper-case table:
// 0 when equal, -(p + 1) or p + 1 at the first difference at position p.
int32_t compare_names_caseblind(const char *a, int32_t la, const char *b, int32_t lb, void *reserved);
// Keys at key_offset of two records: bytes (length > 0), int32 (0), doubles
// with missing values ordered by kind (< 0).  -1, 0 or 1.
int32_t compare_record_keys(const void *a, const void *b, int32_t key_length, int32_t key_offset);
// Byte-wise blank-padded comparison (a null text is empty): 0 or +-(p + 1).
int32_t compare_padded(const char *a, int64_t la, const char *b, int64_t lb);
int32_t find_char(const char *text, int32_t length, char ch);
int32_t all_chars_equal(char ch, const char *text, int32_t length);
// Pattern length < 0: the pattern is NUL-terminated.
int32_t find_substring(const char *text, int32_t length, const char *pattern, int32_t pattern_length);
int64_t find_char_not_in_set(const char *text, int64_t length, const char *set, int64_t set_length);
int64_t trimmed_length(const char *text, int64_t length);
int64_t wide_trimmed_length(const char16_t *text, int64_t length);
int64_t text_length(const char *text);
int64_t wide_text_length(const char16_t *text);
static inline int int_min(int a, int b) { return a < b ? a : b; }  // int_max: frame/return_codes.h
void uppercase_wide(char16_t *text, int64_t n);
void lowercase_wide(char16_t *text, int64_t n);
int32_t equal_wide_caseblind(const char16_t *a, int64_t la, const char16_t *b, int64_t lb);
int32_t compare_wide_caseblind(const char16_t *a, int64_t la, const char16_t *b, int64_t lb);
int32_t all_wide_chars_equal(char16_t ch, const char16_t *text, int64_t n);
void uppercase_wide_full(char16_t *text, int64_t n);
void lowercase_wide_full(char16_t *text, int64_t n);
void copy_nul_text(const char *source, char *destination);
void copy_nul_wide_text(const char16_t *source, char16_t *destination);
void uppercase_ascii(char *text, int64_t n);
void lowercase_ascii(char *text, int64_t n);
int32_t all_bytes_equal(char ch, const char *text, int64_t n);
void set_bytes(void *buffer, int value, int64_t n);
void set_wide_chars(char16_t *buffer, char16_t value, int64_t n);
int32_t compare_bytes(const void *a, const void *b, int64_t n);
int32_t compare_wide(const char16_t *a, const char16_t *b, int64_t n);
void copy_bytes(const void *source, void *destination, int64_t n);
void move_bytes(const void *source, void *destination, int64_t n);
int64_t find_byte(const char *text, int64_t n, char byte);
int64_t find_byte_not_equal(const char *text, int64_t n, char byte);
int64_t find_wide_not_equal(const char16_t *text, int64_t n, char16_t ch);

// The case mapping of one UTF-16 code unit by the system's tables.
char16_t wide_upper(char16_t u);
char16_t wide_lower(char16_t u);

#ifdef __cplusplus
}
#endif

#endif
