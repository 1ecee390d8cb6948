/*
 * Works out which encoding an XML document is in, converts it to UTF-8 where needed, and feeds
 * text to a pull parser in pieces. A byte-order mark decides before the declaration is looked at,
 * and only input not taken as UTF-8 goes through ConvertedToUtf8, which drives iconv through a
 * Converter that lives for that one call. The piecewise reader is independent of this: its sole
 * changing state is the count of bytes delivered, which successive reads advance.
 */
#include "xml/internal/xml_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/ascii_text.h"
#include "xml/xml_reader.h"

namespace pedidos::xml {
namespace {

// The encoding the XML declaration at the start of `bytes` names, when it
// names one the way XML spells encoding names (a letter, then letters,
// digits, '.', '_' and '-'). `bytes` has no byte-order mark and starts like
// ASCII.
std::optional<std::string_view> DeclaredEncoding(std::string_view bytes) {
  // The blank after "<?xml" keeps out targets such as "<?xml-stylesheet"; the size test must come
  // before bytes[5] is read.
  if (!bytes.starts_with("<?xml") || bytes.size() < 6 || !IsXmlSpace(bytes[5])) return std::nullopt;
  // Without a "?>" the find gives npos and the declaration is all of `bytes`.
  const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
  std::size_t at = declaration.find("encoding");
  // The text starts with "<?xml" and a blank, so a match lies at 6 or later and at - 1 is in
  // range. The blank before it rules out a longer word that merely ends in "encoding".
  while (at != std::string_view::npos && !IsXmlSpace(declaration[at - 1]))
    at = declaration.find("encoding", at + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 8;
  const auto skip_spaces = [&] {
    while (i < declaration.size() && IsXmlSpace(declaration[i])) ++i;
  };
  skip_spaces();
  if (i == declaration.size() || declaration[i] != '=') return std::nullopt;
  ++i;
  skip_spaces();
  if (i == declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
    return std::nullopt;
  // Only the quote character that opened the value closes it.
  const std::size_t close = declaration.find(declaration[i], i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = declaration.substr(i + 1, close - i - 1);
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.empty() || !letter(name[0])) return std::nullopt;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-')
      return std::nullopt;
  }
  return name;
}

// Owns one iconv descriptor; a copy would close it twice.
class Converter {
 public:
  explicit Converter(const std::string& from) : descriptor_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (valid()) iconv_close(descriptor_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  [[nodiscard]] bool valid() const {
    // iconv_open reports failure as -1 cast to iconv_t, not as null.
    return descriptor_ != reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1));
  }
  [[nodiscard]] iconv_t get() const { return descriptor_; }

 private:
  iconv_t descriptor_;
};

}  // namespace

std::string ConvertedToUtf8(std::string_view bytes, std::size_t skipped,
                            const std::string& encoding) {
  const Converter converter(encoding);
  if (!converter.valid()) throw EXmlEncodingError("unsupported encoding " + Quoted(encoding));
  // A first guess, 166 bytes for 100 of input. The 16 keeps the size above zero for empty input,
  // so that doubling always gains room.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());  // iconv takes char**, and only reads
  std::size_t in_left = bytes.size();
  std::size_t written = 0;
  for (;;) {
    // Taken afresh each round, because a resize may move the buffer.
    char* target = out.data() + written;
    std::size_t target_left = out.size() - written;
    // Once the input is used up, a last call ends a stateful encoding's shift state.
    const bool flush = in_left == 0;
    const std::size_t result = flush
                                   ? iconv(converter.get(), nullptr, nullptr, &target, &target_left)
                                   : iconv(converter.get(), &in, &in_left, &target, &target_left);
    written = out.size() - target_left;
    if (result != static_cast<std::size_t>(-1)) {
      if (flush) break;
      continue;
    }
    // iconv has already moved `in` and `in_left` past what it converted, so the next round resumes
    // there with more room.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // Invalid and cut-off sequences both end here, with `in` at the start of the offending one: 11
    // bytes after a 2-byte mark with 1 left over give byte 2 + 11 - 1 = 12.
    throw EXmlEncodingError("invalid " + encoding + " at byte " +
                            std::to_string(skipped + bytes.size() - in_left));
  }
  out.resize(written);
  return out;
}

std::string_view XmlDocumentAsUtf8(std::string_view bytes, std::string& storage) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  if (bytes.starts_with("\xFF\xFE"))
    return storage = ConvertedToUtf8(bytes.substr(2), 2, "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF"))
    return storage = ConvertedToUtf8(bytes.substr(2), 2, "UTF-16BE");
  const std::optional<std::string_view> declared = DeclaredEncoding(bytes);
  if (!declared || EqualsIgnoreAsciiCase(*declared, "UTF-8") ||
      EqualsIgnoreAsciiCase(*declared, "UTF8")) {
    return bytes;
  }
  // `declared` points into `bytes` and is quoted again below, so `bytes` must not be a view of
  // `storage`.
  storage = ConvertedToUtf8(bytes, 0, std::string(*declared));
  // The declaration was read as ASCII; an encoding that reads those bytes as
  // something else (UTF-16 without its mark, EBCDIC) is not the document's.
  if (!storage.starts_with("<?xml")) {
    throw EXmlEncodingError("its bytes are not in the declared encoding " + Quoted(*declared));
  }
  return storage;
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return quoted;
}

int XmlPieceInput::Read(void* context, char* buffer, int length) {
  auto* input = static_cast<XmlPieceInput*>(context);
  // A negative length counts as 0, since the cast would make it huge. `delivered_` never passes
  // the text's size, so the subtraction cannot wrap. Ten bytes in pieces of 4 arrive as 4, 4, 2,
  // then 0.
  const std::size_t piece = std::min({static_cast<std::size_t>(length < 0 ? 0 : length),
                                      input->piece_, input->text_.size() - input->delivered_});
  std::memcpy(buffer, input->text_.data() + input->delivered_, piece);
  input->delivered_ += piece;
  return static_cast<int>(piece);
}

}  // namespace pedidos::xml
