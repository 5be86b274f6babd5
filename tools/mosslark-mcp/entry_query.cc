#include "tools/mosslark-mcp/entry_query.h"

namespace mosslark::mcp {

namespace {

struct TypeRank {
  const char* type;
  int rank;
};
// The log tool writes no warning type (journald's warnings come as
// default); the rank keeps min_type "warning" meaning what it says.
constexpr TypeRank kTypes[] = {{"fault", 5}, {"error", 4},  {"warning", 3},
                               {"default", 2}, {"info", 1}, {"debug", 0}};

std::optional<int> rankOf(const std::string& type) {
  for (const TypeRank& known : kTypes) {
    if (type == known.type) return known.rank;
  }
  return std::nullopt;
}

// A text argument, absent or null; a failure when of another JSON type.
Result<std::optional<std::string>, client::Failure> textArgument(const Json& arguments, const char* name) {
  auto value = arguments.find(name);
  if (value == arguments.end() || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return client::Failure{std::string("The argument \"") + name + "\" must be a string."};
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace

std::string entryType(const std::string& level) {
  if (level.empty()) return "default";
  std::string type = level;
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

Result<EntryQuery, client::Failure> EntryQuery::fromArguments(const Json& arguments) {
  EntryQuery query;
  Result<std::optional<std::string>, client::Failure> grep = textArgument(arguments, "grep");
  if (!grep) return grep.error();
  if (grep.value()) {
    Result<client::PosixRegex, client::Failure> compiled = client::PosixRegex::compile(*grep.value());
    if (!compiled) {
      return client::Failure{"The grep pattern is not a valid POSIX extended regular expression (" + compiled.error().message +
                             "). Escape the special characters . [ ] ( ) { } * + ? | ^ $ \\ with a backslash to "
                             "match them as they are, and call again."};
    }
    query.grep_ = std::move(compiled.value());
  }
  Result<std::optional<std::string>, client::Failure> subsystem = textArgument(arguments, "subsystem");
  if (!subsystem) return subsystem.error();
  query.subsystem_ = subsystem.value();
  Result<std::optional<std::string>, client::Failure> process = textArgument(arguments, "process");
  if (!process) return process.error();
  query.process_ = process.value();
  Result<std::optional<std::string>, client::Failure> minType = textArgument(arguments, "min_type");
  if (!minType) return minType.error();
  if (minType.value()) {
    query.minRank_ = rankOf(*minType.value());
    if (!query.minRank_) {
      return client::Failure{"min_type must be one of fault, error, warning, default, info, debug (not \"" +
                             *minType.value() + "\")."};
    }
  }
  return query;
}

bool EntryQuery::matches(const client::LogRecord& record, bool gaps) const {
  if (record.kind == client::LogRecord::Kind::kGap) return gaps;
  if (!record.entry) {
    if (subsystem_ || process_ || minRank_) return false;
    return !grep_ || grep_->search(record.text);
  }
  const client::LogEntry& entry = *record.entry;
  if (subsystem_ && entry.subsystem != *subsystem_) return false;
  if (process_ && entry.process != *process_ && (entry.processId.empty() || entry.processId != *process_)) {
    return false;
  }
  if (minRank_ && rankOf(entryType(entry.level)).value_or(2) < *minRank_) return false;
  return !grep_ || grep_->search(entry.message);
}

}  // namespace mosslark::mcp
