#include "convert/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

#include "base/text.h"
#include "convert/print.h"

namespace verdok::convert {

namespace {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decodeUtf16(std::string_view bytes, bool bigEndian) {
  auto unit = [&](size_t i) -> char32_t {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  const size_t units = bytes.size() / 2;  // an odd last byte can't be part of a unit
  for (size_t k = 0; k < units; ++k) {
    char32_t u = unit(2 * k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < units) {
      char32_t low = unit(2 * (k + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate that is not part of a pair stands for nothing; the unit after a lone high
    // surrogate is decoded on its own.
    appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// Bytes 0x80 to 0x9F of Windows-1252. The five bytes the code page leaves undefined map to the
// C1 controls of the same value, as browsers read them, so every byte decodes to something.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

std::string decodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    appendUtf8(out, (c >= 0x80 && c < 0xA0) ? kWindows1252High[c - 0x80] : char32_t{c});
  }
  return out;
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

// Written once by `fillFontMap` before any request runs.
std::map<std::string, std::string, std::less<>> fontMap;

// The "Sans" list, also the answer for unknown keys before or after the map is filled.
const std::string kSans =
    "\"Segoe UI\", Arial, \"Noto Sans\", \"Microsoft YaHei UI\", \"Yu Gothic UI\", "
    "\"Malgun Gothic\", \"Nirmala UI\", sans-serif";

Result<std::string> readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      close(fd);
      return fail(pathError("read", path, err));
    }
  }
  close(fd);
  return data;
}

// The page is an intermediate file in the staging folder: no flush, removed with the folder.
Status writeWhole(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(pathError("open", path, errno));
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(pathError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

}  // namespace

DecodedText decodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    bool bigEndian = bytes[0] == '\xFE';
    return {decodeUtf16(bytes.substr(2), bigEndian), false};
  }
  if (isValidUtf8(bytes)) return {std::string(bytes), false};
  // Every byte has a Windows-1252 reading, so this can't fail and needs no fallback.
  return {decodeWindows1252(bytes), true};
}

std::string textHTML(std::string_view title, std::string_view text, std::string_view font,
                     double size) {
  std::string lines;
  lines.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lines += text[i];
    } else {
      lines += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }

  std::string out;
  out.reserve(lines.size() + 512);
  out += "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>";
  appendEscaped(out, title);
  out += "</title><style>\n";
  out += "@page{size:A4;margin:20mm}\n";
  out += "html,body{margin:0;background:#fff;color:#000}\n";
  out += "body{font-family:";
  out += font;
  // printf rounds the exact binary value, an exact half to the even digit (10.25 → 10.2).
  out += fmt(";font-size:%.1fpt;line-height:1.45}\n", size);
  out +=
      ".t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:plaintext;"
      "text-align:start;tab-size:4}\n";
  out += "</style></head><body><div class=\"t\">";
  appendEscaped(out, lines);
  out += "</div></body></html>\n";
  return out;
}

void fillFontMap() {
  fontMap = {
      {"Sans", kSans},
      {"Serif",
       "\"Times New Roman\", \"Noto Serif\", \"SimSun\", \"Yu Mincho\", \"Batang\", serif"},
      {"Mono", "Consolas, \"Courier New\", \"Noto Sans Mono\", \"MS Gothic\", monospace"},
  };
}

const std::string& fontFamily(std::string_view key) {
  auto it = fontMap.find(key);
  return it != fontMap.end() ? it->second : kSans;
}

double parseFontSize(std::string_view value) {
  constexpr double kDefault = 11;
  // A leading plus sign is a decimal number too; from_chars alone refuses it.
  if (value.starts_with('+') && value.size() > 1 && value[1] != '-') value.remove_prefix(1);
  double size = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
  if (ec != std::errc() || end != value.data() + value.size()) return kDefault;
  if (std::isnan(size) || size < 6 || size > 36) return kDefault;
  return size;
}

Result<bool> textFileToPDF(const Context& ctx, const TextFile& file, const std::string& htmlPath,
                           const std::string& pdfPath, const TextOptions& options) {
  auto bytes = readWhole(file.path);
  if (!bytes) return fail(bytes.error());
  DecodedText decoded = decodeText(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();

  std::string page = textHTML(file.title, decoded.text, options.font, options.size);
  if (auto written = writeWhole(htmlPath, page); !written) return fail(written.error());

  auto printed = printToPDF(ctx, options.browser, htmlPath, pdfPath, options.profileDir);
  if (!printed) {
    std::string prefix = "couldn't convert " + quote(file.uploadName) + ": ";
    // `wrap` fills the first "%w" it meets, which could lie inside the user's file name.
    if (prefix.find("%w") != std::string::npos)
      return fail(Error(prefix + printed.error().message(), printed.error().kind()));
    return fail(Error::wrap(prefix + "%w", printed.error()));
  }
  return decoded.windows1252;
}

std::string textNote(int converted, int windows1252) {
  std::string note = fmt("%d text file(s) converted", converted);
  if (windows1252 > 0) {
    note +=
        fmt(" · %d file(s) weren't UTF-8 and were read as Western (Windows-1252). Save as "
            "UTF-8 if characters look wrong",
            windows1252);
  }
  return note;
}

}  // namespace verdok::convert
