// The arguments of a host-object method call, one builder a kind: every
// builder starts from an all-zero argument, so what it does not set is 0.
#ifndef ORV_FRAME_METHOD_ARGS_H
#define ORV_FRAME_METHOD_ARGS_H

#include <stdint.h>
#include <string.h>

#include "frame/host_objects.h"

// An integer (or an integer of another type: ARGTYPE_OPTION_INT, ARGTYPE_SHORT,
// ARGTYPE_OBJECT for an object to be returned), positional when key is 0.
inline MethodArg int_arg(int32_t v, uint16_t key = 0, uint8_t type = ARGTYPE_INT) {
  MethodArg a;
  memset(&a, 0, sizeof a);
  a.key = key;
  a.type = type;
  a.value.i = v;
  return a;
}

// A flag: its value is in the second word.
inline MethodArg bool_arg(uint16_t key, int v) {
  MethodArg a = int_arg(0, key, ARGTYPE_BOOL);
  a.value.w.second = v ? 1u : 0u;
  return a;
}

// A pair of integers.
inline MethodArg pair_arg(uint16_t key, int32_t first, uint32_t second) {
  MethodArg a = int_arg(first, key, ARGTYPE_INT_PAIR);
  a.value.w.second = second;
  return a;
}

// A pointer in the value slot, of the given argument type.
inline MethodArg pointer_arg(void *p, uint8_t type, uint16_t key = 0) {
  MethodArg a = int_arg(0, key, type);
  a.value.p = p;
  return a;
}

// Characters of the given length (not terminated).
inline MethodArg text_arg(uint16_t key, const char *text, size_t length) {
  MethodArg a = int_arg(0, key, ARGTYPE_TEXT);
  a.length = length;
  a.address = const_cast<char *>(text);
  return a;
}

// A terminated text.
inline MethodArg text_arg(uint16_t key, const char *text) { return text_arg(key, text, strlen(text)); }

#endif
