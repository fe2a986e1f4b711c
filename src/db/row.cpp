/*
 * Reads columns of the statement's current row by name and checks each value before converting it.
 * Every typed reader finds the column through column(), compares its storage class with what it
 * accepts, then reads; text is checked for UTF-8 and JSON is parsed from checked text. Each
 * failure is thrown as a RowError whose text names the column.
 */
#include "db/row.h"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json_errors.h"

namespace drawlark::db {

namespace {

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      // Any other type code, SQLITE_NULL among them, is reported as NULL.
      return "NULL";
  }
}

[[noreturn]] void decode_failure(const char* column, std::string_view what) {
  throw RowError(fmt::format("error occurred while decoding column \"{}\": {}", column, what));
}

[[noreturn]] void mismatch(const char* column, const char* expected, int found) {
  decode_failure(column, fmt::format("mismatched types; expected {}, found {}", expected, storage_class(found)));
}

std::string read_text(const SQLite::Column& c, const char* column) {
  // The bytes first, then their length (the order SQLite asks for).
  const auto* bytes = static_cast<const char*>(c.getBlob());
  // A null pointer, as for an empty value, gives an empty string of length zero.
  std::string out(bytes ? bytes : "", static_cast<std::size_t>(c.getBytes()));
  if (!is_valid_utf8(out)) decode_failure(column, "invalid utf-8 sequence");
  return out;
}

Json parse_json(const std::string& text, const char* column) {
  // Depth is checked before Json::parse, so deeply nested text is refused before it is parsed.
  if (json_nests_too_deep(text)) decode_failure(column, describe(JsonParseFailure::TooDeep));
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // decode_failure never returns, so control never reaches the end of the function without a
    // value.
    decode_failure(column, e.what());
  }
}

}  // namespace

SQLite::Column Row::column(const char* name) const {
  int index = -1;
  try {
    // getColumnIndex throws for a name the statement does not select; that becomes a RowError
    // naming the column.
    index = statement_.getColumnIndex(name);
  } catch (const SQLite::Exception&) {
    throw RowError(fmt::format("no column found for name: {}", name));
  }
  return statement_.getColumn(index);
}

std::string Row::text(const char* name) const {
  SQLite::Column c = column(name);
  const int type = c.getType();
  if (type != SQLITE_TEXT) mismatch(name, "TEXT", type);
  return read_text(c, name);
}

std::optional<std::string> Row::opt_text(const char* name) const {
  SQLite::Column c = column(name);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) mismatch(name, "TEXT", type);
  return read_text(c, name);
}

std::int32_t Row::i32(const char* name) const {
  const std::int64_t v = i64(name);
  // e.g. 2147483648 is refused while -2147483648 passes.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    decode_failure(name, fmt::format("out of range integral type conversion attempted ({})", v));
  return static_cast<std::int32_t>(v);
}

std::int64_t Row::i64(const char* name) const {
  SQLite::Column c = column(name);
  const int type = c.getType();
  if (type != SQLITE_INTEGER) mismatch(name, "INTEGER", type);
  return c.getInt64();
}

std::optional<std::int64_t> Row::opt_i64(const char* name) const {
  SQLite::Column c = column(name);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) mismatch(name, "INTEGER", type);
  return c.getInt64();
}

double Row::f64(const char* name) const {
  SQLite::Column c = column(name);
  const int type = c.getType();
  // An INTEGER is accepted as well and converted by getDouble, e.g. 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) mismatch(name, "REAL", type);
  return c.getDouble();
}

// Built on i64, so NULL or text in the column throws instead of reading as false.
bool Row::boolean(const char* name) const { return i64(name) != 0; }

Json Row::json(const char* name) const { return parse_json(text(name), name); }

std::optional<Json> Row::opt_json(const char* name) const {
  auto t = opt_text(name);
  if (!t) return std::nullopt;
  return parse_json(*t, name);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start sequences of 2, 3 and 4 bytes; a bare
    // continuation byte or 0xF8 to 0xFF fails.
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cb & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin rejects overlong forms: C0 80 decodes to 0, below 0x80, and fails; F4 90 80 80 decodes
    // to 0x110000, above U+10FFFF, and fails too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace drawlark::db
