// DataPacket: data packets, the self-describing byte arrays in which client
// datasets receive a dataset's metadata and records, send back their changes (a
// delta) and learn which changes failed (an error packet).
//
// A DataPacket is the decoded form: field descriptions, dataset attributes and
// records. WritePacket turns it into one of three forms (binary, XML with
// character references, XML in UTF-8); ReadPacket recognises the form by its
// first bytes and decodes any of them.
//
// Both directions check the packet against the same rules (ValidatePacket),
// limits included, so anything WritePacket accepts ReadPacket gives back equal
// (as long as it is at most kMaxPacketBytes long), and anything ReadPacket
// returns can be written again. Text values and names are single-byte text in
// the service's ANSI code page; the XML forms carry them as Unicode and
// convert through AnsiCodePage.
//
// ReadPacket takes input from outside the service: every length, count and
// offset is checked against the buffer, the limits below bound the fields,
// records and values a packet may hold (and, in XML, the attributes of an
// element, the nesting of elements and the number of names) before any work
// grows with them, the time taken grows linearly with the input's size, and
// any malformation fails with EDataPacketError naming what is wrong.
//
// All functions are thread-safe; they share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ansi_text.h"
#include "packets/db_value.h"
#include "packets/field_type.h"

namespace pedidos {

// A packet that cannot be read, or a DataPacket that cannot be written; the
// message says what is wrong and where.
class EDataPacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace packet {
// `message` with every control byte (NUL included) written as \xNN, so that
// bytes quoted from a packet can travel in any error text.
[[nodiscard]] std::string PrintableMessage(std::string_view message);
}  // namespace packet

enum class PacketForm {
  kBinary,   // the compact form, and the default
  kXml,      // XML, every character beyond ASCII as a character reference
  kXmlUtf8,  // XML encoded in UTF-8
};

// Update flags of a field (the PROVFLAGS property): how the provider may use
// it when it applies a delta.
inline constexpr std::int32_t kProviderFlagUpdate = 1;  // takes part in INSERT and UPDATE
inline constexpr std::int32_t kProviderFlagWhere = 2;   // takes part in WHERE clauses
inline constexpr std::int32_t kProviderFlagKey = 4;     // part of the record's key
inline constexpr std::int32_t kProviderFlagHidden = 8;  // not shown to the client
inline constexpr std::int32_t kDefaultProviderFlags = kProviderFlagUpdate | kProviderFlagWhere;

// Longest field name carried in a field descriptor itself; longer names travel
// whole in the FIELDNAME property.
inline constexpr std::size_t kMaxShortFieldName = 31;

// Field types a packet can carry, and what their DbValue holds:
//   kSmallint, kInteger, kAutoInc, kLargeint, kWord  integer (range of the type)
//   kBoolean                                        boolean
//   kFloat, kCurrency                               floating
//   kFMTBcd                                         decimal (width = precision, decimals = scale)
//   kDate / kTime / kDateTime, kTimeStamp           date / time / timestamp (to the millisecond)
//   kString, kFixedChar                             text of at most `width` bytes
//   kBytes                                          bytes, exactly `width` of them
//   kVarBytes                                       bytes, at most `width` of them
// Any other type fails validation.
struct PacketField {
  std::string name;
  FieldType type = FieldType::kUnknown;
  std::int32_t width = 0;     // text and bytes: size in bytes; decimals: precision; else 0
  std::int32_t decimals = 0;  // decimals: digits after the point; else 0
  bool required = false;
  bool read_only = false;
  bool hidden = false;
  // Written only when they differ from these defaults.
  std::int32_t provider_flags = kDefaultProviderFlags;  // PROVFLAGS
  std::string origin;                                   // ORIGIN, "TABLE.COLUMN"; empty: the name
  bool server_calc = false;                             // SERVER_CALC

  bool operator==(const PacketField&) const = default;
};

// Whether a field of `type` keeps its width in a packet: text and bytes do,
// and so does a type packets cannot carry; the others have a size of their
// own (decimals keep a precision and scale instead).
[[nodiscard]] bool TypeKeepsWidth(FieldType type);

// Per-field status of a record. The numbers are those of the binary form.
enum class ValueStatus : std::uint8_t {
  kValue = 0,
  kNull = 1,
  kBlank = 2,  // unchanged: only in inserted and modified (changes) records
};

struct PacketValue {
  ValueStatus status = ValueStatus::kNull;
  DbValue value;  // NULL unless status is kValue

  // A NULL DbValue gives a NULL PacketValue.
  [[nodiscard]] static PacketValue Of(DbValue value);
  [[nodiscard]] static PacketValue Null() { return PacketValue{}; }
  [[nodiscard]] static PacketValue Blank() { return PacketValue{ValueStatus::kBlank, DbValue()}; }

  bool operator==(const PacketValue&) const = default;
};

// Record states, numbered as the packets number them.
enum class RecordState : std::uint8_t {
  kUnmodified = 0,  // a record of a data packet
  kOriginal = 1,    // old values of a modified record; its changes record follows
  kDeleted = 2,
  kInserted = 4,
  kModified = 8,  // changes of a modified record, right after its original
};

struct PacketRecord {
  RecordState state = RecordState::kUnmodified;
  std::vector<PacketValue> values;  // one per field, in field order

  bool operator==(const PacketRecord&) const = default;
};

struct DataPacket {
  std::vector<PacketField> fields;

  // Dataset attributes. Field lists hold field numbers counted from 1; empty
  // lists and an absent LCID are not written.
  std::optional<std::int32_t> lcid;         // LCID
  std::vector<std::int32_t> default_order;  // DEFAULT_ORDER
  std::vector<std::int32_t> primary_key;    // PRIMARY_KEY
  std::vector<std::int32_t> unique_key;     // UNIQUE_KEY
  bool delta = false;                       // DATASET_DELTA = 1
  std::vector<std::int32_t> change_log;     // CHANGE_LOG, as a client sent it

  std::vector<PacketRecord> records;

  // Index of the field of that name (ASCII case ignored), or nullopt.
  [[nodiscard]] std::optional<std::size_t> FindField(std::string_view name) const;

  bool operator==(const DataPacket&) const = default;
};

// Limits. A packet holds at most kMaxPacketFields fields, kMaxPacketRecords
// records and kMaxPacketValues values (records times fields). A delta must
// leave room for its error packet, which adds kErrorFieldCount fields to every
// record: it holds at most kMaxDeltaFields fields, and its records times its
// fields plus kErrorFieldCount are at most kMaxPacketValues too. A delta, which
// only clients write, holds at most kMaxDeltaRecords records: each record
// costs a statement (a call's database work is bounded anyway) and tens of
// bytes of memory for every value, even a NULL that took two bits to send.
// ValidatePacket
// applies these in both directions; the readers apply them before they
// allocate for the fields, records or values a packet declares or holds.
inline constexpr std::size_t kErrorFieldCount = 6;
inline constexpr std::size_t kMaxPacketFields = 256;
inline constexpr std::size_t kMaxDeltaFields = kMaxPacketFields - kErrorFieldCount;
inline constexpr std::size_t kMaxPacketRecords = 1'000'000;
inline constexpr std::size_t kMaxPacketValues = 2'000'000;
inline constexpr std::size_t kMaxDeltaRecords = 100'000;
// ReadPacket refuses longer input unread (in any form; an XML packet counts as
// the bytes it came in). WritePacket does not refuse longer output: an error
// packet must always be writable, and its size is not bounded by its delta's.
inline constexpr std::size_t kMaxPacketBytes = 16u * 1024u * 1024u;
// XML forms only: attributes on any one element (a ROW carries at most one
// per field and RowState and one of RowBlanks and RowNulls, since a field
// listed there has no attribute of its own), the depth of element nesting (DATAPACKET is depth
// 1, a FIELD depth 4), and different names of elements, attributes and
// processing instructions in one document (a packet has some 30 besides its
// field names).
inline constexpr std::size_t kMaxXmlAttributes = kMaxPacketFields + 2;
inline constexpr std::size_t kMaxXmlDepth = 32;
inline constexpr std::size_t kMaxXmlNames = 4 * kMaxPacketFields;

// Checks everything the forms rely on; fails with EDataPacketError naming the
// first violation, in this order:
//  - fields: at most kMaxPacketFields (a delta kMaxDeltaFields), names
//    non-empty and unique (ASCII case ignored), unique in their first 31
//    bytes too, no NUL byte in a name or an ORIGIN, a supported type, a text or bytes width
//    of 1..32767, a decimal precision of 1..32 with 0..precision decimals;
//  - attributes: field numbers within 1..field count;
//  - the limits on records and values (see above);
//  - records: one value per field, each of its field's kind and range (text
//    within the width, a decimal within precision and scale, dates in years
//    1..9999); a required field may still be NULL, since deltas and error
//    packets carry whatever the client sent;
//  - states: a delta holds only original, deleted, inserted and modified
//    records, each modified record right after its original and each original
//    right before its changes; other packets may hold any state (an error
//    packet keeps the state of each failed record) without that pairing;
//    blank values only in inserted and modified records.
void ValidatePacket(const DataPacket& packet);

// The packet in the given form. Validates first (see ValidatePacket). Text is
// taken as text of `code_page`. The XML forms fail also for a field name that
// cannot be an XML attribute name (ASCII letters, digits, '_', '-' and '.';
// not starting with a digit, '-' or '.'; not "RowState", "RowBlanks", "RowNulls" or
// "xmlns") and
// for text holding a control character other than tab, line feed and
// carriage return.
[[nodiscard]] std::string WritePacket(const DataPacket& packet,
                                      PacketForm form = PacketForm::kBinary,
                                      const AnsiCodePage& code_page = AnsiCodePage::Windows1252());
// The same bytes as a byte array, as a byte-array variant holds them
// (OleVariant::ByteArray takes them without a copy).
[[nodiscard]] std::vector<std::uint8_t> WritePacketBytes(
    const DataPacket& packet, PacketForm form = PacketForm::kBinary,
    const AnsiCodePage& code_page = AnsiCodePage::Windows1252());

// The form of a packet by its first bytes (an XML packet possibly after a
// byte-order mark; kXml stands for both XML forms), or nullopt when the bytes
// start like no packet.
[[nodiscard]] std::optional<PacketForm> DetectPacketForm(std::string_view bytes);

// Decodes a packet in any of the three forms, then validates it like
// ValidatePacket. Unknown field properties and dataset attributes are
// skipped. Fails with EDataPacketError on anything malformed, truncated or
// inconsistent, on more than kMaxPacketBytes bytes and on anything beyond the
// limits; never reads outside `bytes`. Time and memory grow at most linearly
// with the size of `bytes`.
[[nodiscard]] DataPacket ReadPacket(std::string_view bytes,
                                    const AnsiCodePage& code_page = AnsiCodePage::Windows1252());

// Error packets: what SAS_ApplyUpdates answers for the records it could not
// apply.
inline constexpr std::string_view kErrorRecordNoField = "ERROR_RECORDNO";
inline constexpr std::string_view kErrorResponseField = "ERROR_RESPONSE";
inline constexpr std::string_view kErrorMessageField = "ERROR_MESSAGE";
inline constexpr std::string_view kErrorContextField = "ERROR_CONTEXT";
inline constexpr std::string_view kErrorCategoryField = "ERROR_CATEGORY";
inline constexpr std::string_view kErrorCodeField = "ERROR_CODE";
inline constexpr std::int32_t kErrorMessageWidth = 1024;
inline constexpr std::int32_t kErrorContextWidth = 255;
inline constexpr std::int32_t kErrorCategory = 1;

enum class ErrorResponse : std::int32_t { kSkip = 1, kAbort = 2 };

struct RecordError {
  std::size_t record_index = 0;  // index into the delta's records
  ErrorResponse response = ErrorResponse::kSkip;
  std::string message;  // cut to kErrorMessageWidth bytes
  std::int32_t error_code = 0;
};

// The error packet for `errors`, in their order: the delta's fields followed
// by the kErrorFieldCount ERROR_ fields (integers, and text of kErrorMessageWidth and
// kErrorContextWidth bytes), the delta's LCID, order and keys, no
// DATASET_DELTA; one record per error, a copy of the failed delta record (its
// state and values, blanks included) followed by its record number in the
// delta counted from 1, the response, the message, an empty context, category
// 1 and the error code. Fails with EDataPacketError for a record index outside
// the delta or a delta that already has a field of one of those names. For a
// delta that ValidatePacket accepts and errors for distinct records, the
// result is within the limits, so WritePacket accepts it.
[[nodiscard]] DataPacket BuildErrorPacket(const DataPacket& delta,
                                          const std::vector<RecordError>& errors);

}  // namespace pedidos
