/*
 * Keeps a note of the latest schema change as the database comment on MONTAGEM_PEDIDOS, and reads
 * it back. RecordSchemaChange writes the note, replacing the one before, and LastSchemaChange
 * turns it into a SchemaChange again through ParseChange. AttachmentsOpenedBefore takes that
 * result and describes the other connections whose attachment number is lower than the recorded
 * one.
 */
#include "admin/schema_stamp.h"

#include <cstdlib>

#include "data/sql_query.h"

namespace pedidos {
namespace {

// The writer and the parser share these three pieces, spaces included. If the wording changes,
// notes already stored in databases no longer parse and read as no recorded change.
constexpr std::string_view kPrefix = "pedidos-admin ";
constexpr std::string_view kMiddle = " changed the schema or rights at ";
constexpr std::string_view kAttachment = " (attachment ";

bool LockTableExists(SqlConnection& connection) {
  SqlQuery query("sqlSchema", connection);
  query.SetSql("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'MONTAGEM_PEDIDOS'");
  query.Open();
  return query.Value(0).ToText() != "0";
}

// The text of a recorded change, or nullopt for any other comment.
std::optional<SchemaChange> ParseChange(std::string_view text) {
  // A text shorter than the prefix yields a shorter piece, which simply compares unequal.
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const std::size_t middle = text.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  SchemaChange change;
  change.command = std::string(text.substr(0, middle));
  text.remove_prefix(middle + kMiddle.size());
  const std::size_t attachment = text.find(kAttachment);
  if (attachment == std::string_view::npos || text.empty() || text.back() != ')')
    return std::nullopt;
  change.at = std::string(text.substr(0, attachment));
  // The digits between kAttachment and the closing parenthesis. With a time of 19 characters and
  // "42", the text has 35 characters and 35 - 19 - 13 - 1 = 2 are taken. kAttachment ends in a
  // space, so the final ')' lies after it and the length cannot go below zero.
  const std::string number(text.substr(attachment + kAttachment.size(),
                                       text.size() - attachment - kAttachment.size() - 1));
  // strtoll alone would accept a sign or leading blanks and stop quietly at the first other
  // character.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  change.attachment = std::strtoll(number.c_str(), nullptr, 10);
  return change;
}

}  // namespace

void RecordSchemaChange(SqlConnection& connection, std::string_view command) {
  // COMMENT ON fails for a table that does not exist, so without the lock table nothing is
  // recorded.
  if (!LockTableExists(connection)) return;
  SqlQuery now("sqlSchema", connection);
  now.SetSql(
      "SELECT CURRENT_CONNECTION, CAST(CAST(CURRENT_TIMESTAMP AS TIMESTAMP) AS VARCHAR(24)) "
      "FROM RDB$DATABASE");
  now.Open();
  const std::string attachment = now.Value(0).ToText();
  std::string at = now.Value(1).ToText();
  now.Close();
  // Seconds are enough; the fraction is noise to a reader.
  if (const std::size_t dot = at.find('.'); dot != std::string::npos) at.resize(dot);
  // Every piece is the tool's own text or the database's number and clock:
  // nothing from outside reaches the literal. It still goes through the
  // quoting of a literal.
  std::string text = std::string(kPrefix) + std::string(command) + std::string(kMiddle) + at +
                     std::string(kAttachment) + attachment + ")";
  // COMMENT ON takes a literal, not a parameter, so the text is quoted here: a'b becomes 'a''b'.
  std::string literal = "'";
  for (const char c : text) {
    literal.push_back(c);
    if (c == '\'') literal.push_back('\'');
  }
  literal.push_back('\'');
  SqlQuery comment("sqlSchema", connection);
  comment.SetSql("COMMENT ON TABLE MONTAGEM_PEDIDOS IS " + literal);
  comment.Execute();
}

std::optional<SchemaChange> LastSchemaChange(SqlConnection& connection) {
  SqlQuery query("sqlSchema", connection);
  query.SetSql(
      "SELECT CAST(RDB$DESCRIPTION AS VARCHAR(200)) FROM RDB$RELATIONS "
      "WHERE RDB$RELATION_NAME = 'MONTAGEM_PEDIDOS'");
  query.Open();
  // No row means no such table, and a null means a table without a comment; both count as no
  // recorded change.
  if (query.Eof() || query.Value(0).IsNull()) return std::nullopt;
  return ParseChange(query.Value(0).ToText());
}

std::vector<std::string> AttachmentsOpenedBefore(SqlConnection& connection,
                                                 const SchemaChange& change) {
  SqlQuery query("sqlSchema", connection);
  // Attachment numbers grow as connections are made, so a lower one was opened earlier. The
  // engine's own attachments and this connection are left out. GROUP BY and ORDER BY use column
  // positions.
  query.SetSql(
      "SELECT COUNT(*), TRIM(MON$USER), COALESCE(MON$REMOTE_PROCESS, ''), "
      "COALESCE(MON$REMOTE_PID, 0), COALESCE(MON$REMOTE_ADDRESS, '') FROM MON$ATTACHMENTS "
      "WHERE MON$ATTACHMENT_ID < :ATTACHMENT AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
      "AND MON$SYSTEM_FLAG = 0 "
      "GROUP BY 2, 3, 4, 5 ORDER BY 3, 4");
  query.SetParamText("ATTACHMENT", std::to_string(change.attachment));
  std::vector<std::string> lines;
  for (query.Open(); !query.Eof(); query.Next()) {
    const std::string count = query.Value(0).ToText();
    const std::string process = query.Value(2).ToText();
    const std::string pid = query.Value(3).ToText();
    const std::string address = query.Value(4).ToText();
    std::string line = count + (count == "1" ? " attachment" : " attachments");
    if (!process.empty()) line += " of " + process;
    // Process 0 and an empty address stand for unknown. Two attachments of process 41 without an
    // address give "2 attachments of NAME (process 41) as USER"; with neither known, the
    // parentheses are dropped.
    if (pid != "0" || !address.empty()) {
      line += " (";
      if (pid != "0") line += "process " + pid;
      if (!address.empty()) line += (pid != "0" ? " at " : "at ") + address;
      line += ")";
    }
    line += " as " + query.Value(1).ToText();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace pedidos
