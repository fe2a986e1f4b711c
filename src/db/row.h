// Reading one result row by column name, so the columns may come in any order (a repaired schema
// orders them differently) and a statement may select more than a record names. Every read
// checks what the column holds: a missing column, a NULL in a required field, a value of another
// storage class, text that is not UTF-8, an integer outside the 32-bit range of a 32-bit field or
// JSON text that does not parse throws RowError. Row
// readers run inside with_db (db/sql.h), which turns the exception into "<action>: <text>".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "base/app_error.h"

namespace drawlark::db {

class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Row {
 public:
  explicit Row(SQLite::Statement& statement) : statement_(statement) {}

  std::string text(const char* column) const;                     // TEXT
  std::optional<std::string> opt_text(const char* column) const;  // TEXT or NULL
  std::int32_t i32(const char* column) const;                     // INTEGER in the 32-bit range
  std::int64_t i64(const char* column) const;                     // INTEGER
  std::optional<std::int64_t> opt_i64(const char* column) const;  // INTEGER or NULL
  double f64(const char* column) const;                           // REAL (an INTEGER is converted)
  bool boolean(const char* column) const;                         // INTEGER: 0 false, any other true
  Json json(const char* column) const;                            // TEXT holding a JSON document
  std::optional<Json> opt_json(const char* column) const;         // the same, or NULL

 private:
  SQLite::Column column(const char* name) const;

  SQLite::Statement& statement_;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace drawlark::db
