// The levels of a chunk's rows: each row's level of every class variable,
// found by its raw value or its formatted text.
#include <cmath>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

using namespace detail;

// The chunk's level of row r for variable v (a new one for a value not met
// before in the chunk whose formatted text is new too).
uint32_t Engine::level_of(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r,
                          bool *missing) {
  std::string &fmt = st.fmt_buf;
  if (v.info.numeric) {
    double x = b.num[v.col][r];
    *missing = std::isnan(x);
    if (!v.needs_levels || (*missing && !v.missing_level)) return 0;
    uint64_t bits = std::bit_cast<uint64_t>(x);
    if (lt.last_id != UINT32_MAX && bits == lt.last_bits) return lt.last_id;
    uint32_t id = lt.num_index.find(bits);
    if (id == UINT32_MAX) {
      fmt.assign((size_t)v.info.formatted_width, ' ');
      source_->format(v.col, x, nullptr, fmt.data(), v.info.formatted_width);
      id = lt.text_index.find(fmt, lt.levels);
      if (id == UINT32_MAX) {
        id = (uint32_t)lt.levels.size();
        Level l;
        l.text = fmt;
        l.number = x;
        l.missing = *missing;
        lt.levels.push_back(std::move(l));
        lt.text_index.insert(id, lt.levels);
      }
      lt.num_index.insert(bits, id);
    }
    lt.last_bits = bits;
    lt.last_id = id;
    return id;
  }
  const char *p = b.chars[v.col] + (size_t)r * v.info.length;
  *missing = all_blank(p, v.info.length);
  if (!v.needs_levels || (*missing && !v.missing_level)) return 0;
  // A value of at most 8 bytes is found by its bytes as a number.
  const bool short_value = v.info.length <= 8;
  uint64_t packed = 0;
  if (short_value) {
    std::memcpy(&packed, p, (size_t)v.info.length);
    if (lt.last_id != UINT32_MAX && packed == lt.last_bits) return lt.last_id;
    uint32_t id = lt.num_index.find(packed);
    if (id != UINT32_MAX) {
      lt.last_bits = packed;
      lt.last_id = id;
      return id;
    }
  } else {
    if (lt.last_id != UINT32_MAX && std::memcmp(lt.last_raw.data(), p, (size_t)v.info.length) == 0)
      return lt.last_id;
    auto it = lt.char_index.find(std::string_view(p, (size_t)v.info.length));
    if (it != lt.char_index.end()) {
      lt.last_raw.assign(p, (size_t)v.info.length);
      lt.last_id = it->second;
      return it->second;
    }
  }
  std::string raw(p, (size_t)v.info.length);
  fmt.assign((size_t)v.info.formatted_width, ' ');
  source_->format(v.col, 0, p, fmt.data(), v.info.formatted_width);
  uint32_t id = lt.text_index.find(fmt, lt.levels);
  if (id == UINT32_MAX) {
    id = (uint32_t)lt.levels.size();
    Level l;
    l.text = fmt;
    l.chars = raw;
    l.missing = *missing;
    lt.levels.push_back(std::move(l));
    lt.text_index.insert(id, lt.levels);
  }
  lt.last_id = id;
  if (short_value) {
    lt.last_bits = packed;
    lt.num_index.insert(packed, id);
  } else {
    lt.last_raw = raw;
    lt.char_index.emplace(std::move(raw), id);
  }
  return id;
}

// The bytes of a text of at most 8 bytes as a number (as memcpy into 0).
static inline uint64_t packed_bytes(const char *p, size_t len) {
  uint64_t v = 0;
  switch (len) {
    case 1: v = (uint8_t)p[0]; break;
    case 2: std::memcpy(&v, p, 2); break;
    case 3: std::memcpy(&v, p, 3); break;
    case 4: std::memcpy(&v, p, 4); break;
    case 5: std::memcpy(&v, p, 5); break;
    case 6: std::memcpy(&v, p, 6); break;
    case 7: std::memcpy(&v, p, 7); break;
    default: std::memcpy(&v, p, 8); break;
  }
  return v;
}

// The level of every row of a block for one class variable (column by
// column: each distinct raw value of a run is looked up once), and the rows
// it rejects.
void Engine::levels_of_column(ChunkState &st, const ClassVar &v, int vi, const RowBlock &b, int n, uint32_t *ids,
                              uint64_t *invalid) {
  LevelTable &lt = st.levels[(size_t)vi];
  const uint64_t bit = 1ull << (vi % 64);
  uint64_t *inv = invalid + (size_t)(vi / 64) * n;
  if (v.info.numeric) {
    const double *x = b.num[v.col];
    const bool keep_missing = v.missing_level, positive_only = v.positive_only;
    if (!v.needs_levels) {
      for (int r = 0; r < n; ++r) {
        bool bad = std::isnan(x[r]) ? !keep_missing : (positive_only && !(x[r] > 0));
        if (bad) inv[r] |= bit;
      }
      return;
    }
    // The previous row's value, its level and whether it is missing.
    uint64_t prev_bits = 0;
    uint32_t prev_id = UINT32_MAX;
    bool prev_miss = false;
    for (int r = 0; r < n; ++r) {
      uint64_t bits = std::bit_cast<uint64_t>(x[r]);
      bool miss;
      uint32_t id;
      if (prev_id != UINT32_MAX && bits == prev_bits) {
        id = prev_id;
        miss = prev_miss;
      } else if (const LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(bits)]; e.set && e.bits == bits) {
        id = e.id;
        miss = e.missing;
      } else {
        id = recent_level(st, v, lt, b, r, bits, &miss);
      }
      prev_bits = bits;
      prev_id = id;
      prev_miss = miss;
      bool bad = (miss && !keep_missing) || (!miss && positive_only && !(x[r] > 0));
      if (bad)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
    return;
  }
  const size_t len = (size_t)v.info.length;
  const char *col = b.chars[v.col];
  const bool keep_missing = v.missing_level;
  // Texts of at most 8 bytes, by their bytes as a number (pack).
  auto short_texts = [&](auto pack) {
    for (int r = 0; r < n; ++r) {
      const uint64_t packed = pack(col + (size_t)r * len);
      bool miss;
      uint32_t id;
      if (const LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(packed)]; e.set && e.bits == packed) {
        id = e.id;
        miss = e.missing;
      } else {
        id = recent_level(st, v, lt, b, r, packed, &miss);
      }
      if (miss && !keep_missing)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
  };
  if (len == 1) {
    short_texts([](const char *p) { return (uint64_t)(uint8_t)*p; });
  } else if (len <= 8) {
    short_texts([len](const char *p) { return packed_bytes(p, len); });
  } else {
    for (int r = 0; r < n; ++r) {
      bool miss;
      const uint32_t id = level_of(st, v, lt, b, r, &miss);
      if (miss && !keep_missing)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
  }
}

// level_of through the values met last (`bits`: the row's raw value).
uint32_t Engine::recent_level(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r,
                              uint64_t bits, bool *missing) {
  LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(bits)];
  if (e.set && e.bits == bits) {
    *missing = e.missing;
    return e.id;
  }
  const uint32_t id = level_of(st, v, lt, b, r, missing);
  e = LevelTable::Recent{bits, id, *missing, true};
  return id;
}

}  // namespace qum::summary
