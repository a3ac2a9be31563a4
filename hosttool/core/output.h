// Results as a table for people, or as CSV or JSON for programs.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace mokta {

enum class OutputFormat { kTable, kCsv, kJson };

// One cell: its text for tables and CSV, and its JSON value (a string, a
// number, an array of numbers or null). Cell{} is Null().
struct Cell {
  std::string text;
  nlohmann::ordered_json json = nullptr;
};

Cell Text(std::string text);
Cell Number(long long value);
// A measured figure: the text with that many decimals, and in JSON the
// number that text shows (28.94 with 1 decimal is 28.9 in both).
Cell Number(double value, int decimals);
// Nothing: an empty table or CSV cell, JSON null.
Cell Null();
// A moment as ISO 8601 in UTC with milliseconds: "2026-12-12T15:04:33.123Z".
std::string IsoTime(std::chrono::system_clock::time_point moment);
// The same as a cell: the text, and a JSON string.
Cell Time(std::chrono::system_clock::time_point moment);
// A block's values: space-separated in a table, a JSON array.
Cell Numbers(const std::vector<uint16_t>& values);

// Rows of cells under named columns, the cells of a row in the columns'
// order. A command's rows have a row type and a column table (RowReport
// below), which keep names and cells together.
class Report {
 public:
  // widths: for a table printed a row at a time, the widest cell each
  // column holds (a column's name decides where it is wider or no width is
  // given).
  explicit Report(std::vector<std::string> columns, const std::vector<std::size_t>& widths = {});

  void Add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  [[nodiscard]] bool Empty() const { return rows_.empty(); }

  // table: aligned columns under a header; csv: a header line and one line
  // per row; json: an array of objects keyed by column.
  void Print(OutputFormat format, std::FILE* out) const;

  // One row alone, for streaming: csv and json lines (one object per line),
  // or a table line at the fixed widths; the csv header comes from
  // PrintCsvHeader, the table's from PrintTableHeader.
  void PrintCsvHeader(std::FILE* out) const;
  void PrintTableHeader(std::FILE* out) const;
  void PrintRow(OutputFormat format, const std::vector<Cell>& row, std::FILE* out) const;

 private:
  [[nodiscard]] std::string RowText(OutputFormat format, const std::vector<Cell>& row) const;

  std::vector<std::string> columns_;
  std::vector<std::size_t> widths_;  // of a table printed a row at a time
  std::vector<std::vector<Cell>> rows_;
};

// ---- rows keyed by column ------------------------------------------------------
//
// A command's row is a struct of Cells, one field per column, each field
// null unless set, so that a row is written with designated initializers:
//
//   struct ReadRow {
//     Cell time = Null();
//     Cell gate = Null();
//     Cell latencyMs = Null();
//   };
//   constexpr Columns<ReadRow> kReadColumns{
//       {"time", &ReadRow::time}, {"gate", &ReadRow::gate},
//       {"latency_ms", &ReadRow::latencyMs}};
//   RowReport<ReadRow> report(kReadColumns);
//   report.Add({.time = Time(now), .gate = Text("01001")});
//
// The column table gives the tables, CSV and JSON their names and order,
// one line per column; a table that leaves a field out, holds one twice or
// names two columns alike does not compile. A new column is a field and its
// line.

// One column: its name in the header and as the JSON key, the field of the
// row that holds its cell, and for a table printed a row at a time the
// widest cell it holds (0: its name's width).
template <typename Row>
struct Column {
  std::string_view name;
  Cell Row::*field = nullptr;
  std::size_t width = 0;
};

namespace output_detail {

// Never defined: a column table whose check calls it does not compile, and
// the compiler's message names it.
void EveryFieldOfTheRowNeedsOneColumnOfItsOwnName();

}  // namespace output_detail

template <typename Row>
class Columns {
 public:
  static_assert(std::is_aggregate_v<Row> && sizeof(Row) % sizeof(Cell) == 0,
                "a row is a struct of Cells");
  // Every field of the row has a column.
  static constexpr std::size_t kCount = sizeof(Row) / sizeof(Cell);

  // The columns in output order.
  consteval Columns(std::initializer_list<Column<Row>> columns) {
    if (columns.size() != kCount) {
      output_detail::EveryFieldOfTheRowNeedsOneColumnOfItsOwnName();
    }
    std::copy(columns.begin(), columns.end(), columns_.begin());
    for (std::size_t i = 0; i < kCount; ++i) {
      if (columns_[i].field == nullptr || columns_[i].name.empty()) {
        output_detail::EveryFieldOfTheRowNeedsOneColumnOfItsOwnName();
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (columns_[i].field == columns_[j].field || columns_[i].name == columns_[j].name) {
          output_detail::EveryFieldOfTheRowNeedsOneColumnOfItsOwnName();
        }
      }
    }
  }

  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    names.reserve(kCount);
    for (const Column<Row>& column : columns_) {
      names.emplace_back(column.name);
    }
    return names;
  }

  [[nodiscard]] std::vector<std::size_t> Widths() const {
    std::vector<std::size_t> widths;
    widths.reserve(kCount);
    for (const Column<Row>& column : columns_) {
      widths.push_back(column.width);
    }
    return widths;
  }

  // The row's cells in the columns' order.
  [[nodiscard]] std::vector<Cell> CellsOf(Row row) const {
    std::vector<Cell> cells;
    cells.reserve(kCount);
    for (const Column<Row>& column : columns_) {
      cells.push_back(std::move(row.*column.field));
    }
    return cells;
  }

 private:
  std::array<Column<Row>, kCount> columns_{};
};

// A Report of one row type: names, order and cells from its column table.
template <typename Row>
class RowReport {
 public:
  explicit RowReport(const Columns<Row>& columns)
      : columns_(columns), report_(columns.Names(), columns.Widths()) {}

  void Add(Row row) { report_.Add(columns_.CellsOf(std::move(row))); }
  [[nodiscard]] bool Empty() const { return report_.Empty(); }

  void Print(OutputFormat format, std::FILE* out) const { report_.Print(format, out); }
  void PrintCsvHeader(std::FILE* out) const { report_.PrintCsvHeader(out); }
  void PrintTableHeader(std::FILE* out) const { report_.PrintTableHeader(out); }
  void PrintRow(OutputFormat format, Row row, std::FILE* out) const {
    report_.PrintRow(format, columns_.CellsOf(std::move(row)), out);
  }

 private:
  Columns<Row> columns_;
  Report report_;
};

std::string CsvField(const std::string& text);
// A JSON value as the tool prints it: compact, text as UTF-8, a byte that is
// no UTF-8 replaced by U+FFFD so that the line stays valid JSON.
std::string JsonText(const nlohmann::ordered_json& value);

}  // namespace mokta
