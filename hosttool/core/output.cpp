// Tables, CSV and JSON: cells with their text and JSON forms, printed whole
// or a row at a time.
#include "core/output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mokta {
namespace {

// The columns a cell takes on a terminal: its UTF-8 characters (the bytes
// that start one), so that a sparkline's blocks line up.
std::size_t DisplayWidth(const std::string& text) {
  // Counts only the bytes that do not have the form 10xxxxxx, which are UTF-8 continuation bytes.
  // A three-byte block character therefore counts as one column.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

// One line of a table: each cell but the last filled with blanks to its
// column's width and two more, no blanks at the end.
std::string TableLine(const std::vector<std::string>& cells,
                      const std::vector<std::size_t>& widths) {
  std::string text;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    text += cells[i];
    if (i + 1 < cells.size()) {
      // A cell beyond the given widths gets a width of 0, so it gets no padding, only the two
      // separating blanks.
      const std::size_t width = i < widths.size() ? widths[i] : 0;
      // The min keeps the unsigned subtraction from wrapping when a cell is wider than its column:
      // a 7-wide cell in a 5-wide column gets 0 blanks, and the columns after it shift right.
      text.append(width - std::min(width, DisplayWidth(cells[i])), ' ');
      text += "  ";
    }
  }
  // Drops trailing blanks left by empty last cells. For a line of only blanks, find_last_not_of
  // gives npos, npos + 1 wraps to 0, and the whole line is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::vector<std::string> Texts(const std::vector<Cell>& row) {
  std::vector<std::string> texts;
  texts.reserve(row.size());
  for (const Cell& cell : row) {
    texts.push_back(cell.text);
  }
  return texts;
}

}  // namespace

Cell Text(std::string text) {
  nlohmann::ordered_json json = text;
  return Cell{std::move(text), std::move(json)};
}

Cell Number(long long value) {
  return Cell{std::to_string(value), value};
}

Cell Number(double value, int decimals) {
  // For example, 28.94 with 1 decimal prints "28.9", which strtod reads back as 28.9 for the JSON
  // value.
  std::vector<char> text(64);
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  // The number the text shows, so that JSON carries no more digits than the
  // table and CSV; a NaN or an infinity is JSON null.
  return Cell{text.data(), std::strtod(text.data(), nullptr)};
}

Cell Null() {
  return Cell{"", nullptr};
}

std::string IsoTime(std::chrono::system_clock::time_point moment) {
  using std::chrono::days;
  using std::chrono::milliseconds;
  // Flooring to milliseconds first makes the seconds and subseconds exact. For example, 90061.5 s
  // after the epoch splits into day 1 and 01:01:01.500, giving 1970-01-02T01:01:01.500Z.
  const auto ms = std::chrono::floor<milliseconds>(moment);
  const auto day = std::chrono::floor<days>(ms);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<milliseconds> clock{ms - day};
  std::vector<char> text(40);
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text.data();
}

Cell Time(std::chrono::system_clock::time_point moment) {
  return Text(IsoTime(moment));
}

Cell Numbers(const std::vector<uint16_t>& values) {
  // An empty block gives empty text and an empty JSON array.
  Cell cell{"", values};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      cell.text += ' ';
    }
    cell.text += std::to_string(values[i]);
  }
  return cell;
}

std::string CsvField(const std::string& text) {
  // A field is quoted only when it holds a comma, a quote or a line break. Inner quotes are
  // doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\n\r") == std::string::npos) {
    return text;
  }
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + "\"";
}

std::string JsonText(const nlohmann::ordered_json& value) {
  // An indent of -1 gives one compact line, with ASCII escaping off.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report::Report(std::vector<std::string> columns, const std::vector<std::size_t>& widths)
    : columns_(std::move(columns)), widths_(columns_.size()) {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    widths_[i] = std::max(DisplayWidth(columns_[i]), i < widths.size() ? widths[i] : 0);
  }
}

void Report::PrintTableHeader(std::FILE* out) const {
  std::fprintf(out, "%s\n", TableLine(columns_, widths_).c_str());
}

void Report::PrintCsvHeader(std::FILE* out) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    std::fprintf(out, "%s%s", i == 0 ? "" : ",", CsvField(columns_[i]).c_str());
  }
  std::fputc('\n', out);
}

std::string Report::RowText(OutputFormat format, const std::vector<Cell>& row) const {
  if (format == OutputFormat::kJson) {
    // The columns in their order, as the table and CSV have them.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // Stops at the shorter of the columns and the row. Cells past the last column are dropped, and
    // columns with no cell have no key.
    for (std::size_t i = 0; i < columns_.size() && i < row.size(); ++i) {
      object[columns_[i]] = row[i].json;
    }
    return JsonText(object);
  }
  std::string text;
  // CSV writes every cell of the row, even past the number of columns.
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) {
      text.push_back(',');
    }
    text.append(CsvField(row[i].text));
  }
  return text;
}

void Report::PrintRow(OutputFormat format, const std::vector<Cell>& row, std::FILE* out) const {
  // Streamed table rows use the fixed widths_, so a wider cell pushes the columns after it to the
  // right.
  const std::string text =
      format == OutputFormat::kTable ? TableLine(Texts(row), widths_) : RowText(format, row);
  std::fprintf(out, "%s\n", text.c_str());
}

void Report::Print(OutputFormat format, std::FILE* out) const {
  switch (format) {
    case OutputFormat::kCsv:
      PrintCsvHeader(out);
      for (const auto& row : rows_) {
        PrintRow(format, row, out);
      }
      return;
    case OutputFormat::kJson:
      // Puts one object per line, with a comma after every object but the last. No rows gives "["
      // and "]" on two lines.
      std::fputs("[\n", out);
      for (std::size_t r = 0; r < rows_.size(); ++r) {
        std::fprintf(out, "  %s%s\n", RowText(format, rows_[r]).c_str(),
                     r + 1 < rows_.size() ? "," : "");
      }
      std::fputs("]\n", out);
      return;
    case OutputFormat::kTable:
      break;
  }
  // A whole table measures every name and cell itself and ignores the widths given to the
  // constructor.
  std::vector<std::size_t> widths(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    widths[i] = DisplayWidth(columns_[i]);
    for (const auto& row : rows_) {
      if (i < row.size()) {
        widths[i] = std::max(widths[i], DisplayWidth(row[i].text));
      }
    }
  }
  std::fprintf(out, "%s\n", TableLine(columns_, widths).c_str());
  for (const auto& row : rows_) {
    std::fprintf(out, "%s\n", TableLine(Texts(row), widths).c_str());
  }
}

}  // namespace mokta
