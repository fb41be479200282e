// Method selection: a method name (or the setting "OSENV.QUM_RNG_METHOD")
// into a filled method descriptor, MTHYBRID by default and as the fallback.
#include "rng/rng_internal.h"

namespace {

// Turns a method name into a filled descriptor by looking it up in small tables and calling the
// registrar found there. The name comes from the caller or, when that is blank, from a setting; it
// is trimmed, brought to UTF-16 and matched without regard to case. The first letter picks the
// table, and the table is searched in order. Whenever a descriptor is supplied it ends up filled,
// because a name that is unknown or cannot be served here gets MTHYBRID, with a logged note and a
// nonzero-named status to tell the caller.
typedef void (*RegisterFunction)(RngMethodDescriptor *);

struct Candidate {
  const char16_t *name;
  RegisterFunction registrar;
};

// Accepted names by first letter, in the order in which they are tried.
const Candidate kF[] = {{u"FRY2X32", rng_fry2x32_register},
                        {u"FRY2X64", rng_fry2x64_register},
                        {u"FRY4X64", rng_fry4x64_register},
                        {nullptr, nullptr}};
const Candidate kH[] = {{u"HARD", rng_rdrand_register}, {u"HARDWARE", rng_rdrand_register}, {nullptr, nullptr}};
// Several names may share one registrar, as MT and MT64 do. The null entry ends the search and
// must stay last.
const Candidate kM[] = {{u"MH3", rng_mh3_register},       {u"MT", rng_mt64_register},
                        {u"MT1998", rng_mt1998_register}, {u"MT2002", rng_mt32_register},
                        {u"MT32", rng_mt32_register},     {u"MT64", rng_mt64_register},
                        {u"MTHYBRID", rng_mthybrid_register}, {nullptr, nullptr}};
const Candidate kP[] = {{u"PCG", rng_pcg64i_register},
                        {u"PCG32I", rng_pcg32i_register},
                        {u"PCG64I", rng_pcg64i_register},
                        {nullptr, nullptr}};
const Candidate kR[] = {{u"RANUNI", rng_ranuni_register}, {u"RDRAND", rng_rdrand_register}, {nullptr, nullptr}};
const Candidate kS[] = {{u"SUBKEY32", rng_subkey32_register}, {u"SUBKEY64", rng_subkey64_register}, {nullptr, nullptr}};
const Candidate kT[] = {{u"TF", rng_fry4x64_register},
                        {u"TF2", rng_fry2x64_register},
                        {u"TF4", rng_fry4x64_register},
                        {u"THREEFRY", rng_fry4x64_register},
                        {u"THREEFRY2X32", rng_fry2x32_register},
                        {u"THREEFRY2X64", rng_fry2x64_register},
                        {u"THREEFRY4X64", rng_fry4x64_register},
                        {u"TRNG", rng_rdrand_register},
                        {nullptr, nullptr}};
const Candidate kX[] = {{u"XOR64", rng_xor64_register},     {u"XOR128", rng_xor128_register},
                        {u"XOR1024", rng_xor1024_register}, {u"XOR4096", rng_xor4096_register},
                        {u"XORGENS", rng_xorgens_register}, {nullptr, nullptr}};

// An entry is found only in the table of its own first letter, so a new name belongs there. A null
// result makes the search find nothing and leads to the fallback.
const Candidate *candidates_for(char16_t first) {
  switch (first) {
    case u'F': case u'f': return kF;
    case u'H': case u'h': return kH;
    case u'M': case u'm': return kM;
    case u'P': case u'p': return kP;
    case u'R': case u'r': return kR;
    case u'S': case u's': return kS;
    case u'T': case u't': return kT;
    case u'X': case u'x': return kX;
    default: return nullptr;
  }
}

// The fallback is said in the log, so that results never change from one
// machine or setting to another without a word.
void note_fallback(int32_t message, const char16_t *name, int32_t length) {
  // Goes straight to the log, so the threshold and budgets of rng_message do not apply to this
  // note.
  KernelLog *log = host_kernel ? host_kernel->log : nullptr;
  if (log) log_status(log, RNG_LEVEL_NOTE, message, length, name);
}

}  // namespace

extern "C" {

int32_t method_name_to_utf16(const char *text, char16_t *destination, int32_t n) {
  if (n <= 0 || !text) return 0;
  KernelTranscoder *tc = host_kernel ? host_kernel->transcoder : nullptr;
  if (!tc) {
    // Without a converter the bytes are taken as single characters.
    for (int32_t i = 0; i < n; ++i) destination[i] = (char16_t)(uint8_t)text[i];
    return n;
  }
  int32_t written = 0;
  // Capacity and written length are in bytes, two for each UTF-16 unit. The destination must hold
  // n units, and no terminator is added.
  int32_t st = tc->ops->convert(tc, text, n, destination, 2 * n, &written, 0);
  if (st != 0 && host_kernel->log) log_status(host_kernel->log, 4, st);
  if (written < 0) written = 0;
  if (written > 2 * n) written = 2 * n;
  return written / 2;
}

int32_t rng_select_method(const void *name, int32_t length, RngMethodDescriptor *d, uint64_t flags) {
  if (!d) return 0;
  bool wide = (flags & RNG_STREAM_NAME_UTF16) != 0;
  const char16_t *w = static_cast<const char16_t *>(name);
  const char *b = static_cast<const char *>(name);
  // A null name counts as empty and so selects by the setting; a negative length means the text is
  // terminated and is measured here.
  if (!name) length = 0;
  else if (length < 0) length = (int32_t)(wide ? wide_text_length(w) : text_length(b));
  auto at = [&](int32_t i) -> char16_t { return wide ? w[i] : (char16_t)(uint8_t)b[i]; };
  int32_t end = length;
  while (end > 0 && at(end - 1) == u' ') --end;
  int32_t start = 0;
  while (start < end && at(start) == u' ') ++start;
  int32_t n = end - start;

  // The cleaned name, kept for the log whatever its length.
  char16_t shown[64];
  int32_t shown_length = n < 63 ? n : 63;
  if (wide) {
    std::memcpy(shown, w + start, (size_t)shown_length * sizeof(char16_t));
  } else if (shown_length > 0) {
    shown_length = method_name_to_utf16(b + start, shown, shown_length);
  }
  shown[shown_length] = 0;

  // Names of 16 characters or more skip the search, since they would not fit the descriptor's name
  // field with a terminator.
  bool unknown = n >= 16;
  int32_t chars = 0;
  if (!unknown) {
    if (n > 0) {
      std::memcpy(d->wide_name, shown, (size_t)shown_length * sizeof(char16_t));
      chars = shown_length;
      d->wide_name[chars] = 0;
    } else {
      // The limit of 15 includes the terminator, so at most 14 characters arrive; the longest
      // names in the tables have 12.
      chars = zqnrtget(u"OSENV.QUM_RNG_METHOD", 0, d->wide_name, 15);
      if (chars <= 0) {
        rng_mthybrid_register(d);
        return 0;
      }
      // Registration overwrites the name in the descriptor, so the requested text is kept aside
      // for the log.
      std::memcpy(shown, d->wide_name, (size_t)chars * sizeof(char16_t));
      shown_length = chars;
      shown[chars] = 0;
    }
    const Candidate *c = candidates_for(d->wide_name[0]);
    RegisterFunction registrar = nullptr;
    for (; c && c->name; ++c) {
      if (equal_wide_caseblind(d->wide_name, chars, c->name, wide_text_length(c->name))) {
        registrar = c->registrar;
        break;
      }
    }
    if (registrar) {
      registrar(d);
      // A method with no state bytes draws from the processor, so it is accepted only if
      // rdrand_available confirms the instruction.
      if (d->state_bytes != 0 || rdrand_available()) return 0;
      rng_mthybrid_register(d);
      note_fallback(RNG_MSG_METHOD_NOT_HERE, shown, shown_length);
      return RNG_METHOD_UNAVAILABLE;
    }
  }
  rng_mthybrid_register(d);
  note_fallback(RNG_MSG_METHOD_REPLACED, shown, shown_length);
  return RNG_UNKNOWN_METHOD;
}

}  // extern "C"
