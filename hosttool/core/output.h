// Results as a table for people, or as CSV or JSON for programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace mokta {

enum class OutputFormat { kTable, kCsv, kJson };

// One cell: its text for tables and CSV, and its JSON value (a string, a
// number, an array of numbers or null).
struct Cell {
  std::string text;
  nlohmann::ordered_json json;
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

class Report {
 public:
  explicit Report(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  void Add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  [[nodiscard]] bool Empty() const { return rows_.empty(); }

  // table: aligned columns under a header; csv: a header line and one line
  // per row; json: an array of objects keyed by column.
  void Print(OutputFormat format, std::FILE* out) const;

  // One row alone, for streaming: csv and json lines (one object per line);
  // the csv header comes from PrintCsvHeader.
  void PrintCsvHeader(std::FILE* out) const;
  void PrintRow(OutputFormat format, const std::vector<Cell>& row, std::FILE* out) const;

 private:
  [[nodiscard]] std::string RowText(OutputFormat format, const std::vector<Cell>& row) const;

  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

std::string CsvField(const std::string& text);
// A JSON value as the tool prints it: compact, text as UTF-8, a byte that is
// no UTF-8 replaced by U+FFFD so that the line stays valid JSON.
std::string JsonText(const nlohmann::ordered_json& value);

}  // namespace mokta
