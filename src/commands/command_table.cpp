/*
 * Fills and queries the command table, and checks a call's arguments against a command's declared
 * list. Commands are kept in a map ordered by name, so all() lists them sorted by name.
 * check_arguments works in three passes, in order: unknown keys, then missing or mistyped declared
 * arguments, then the command's own check, which therefore sees only arguments of their declared
 * types.
 */
#include "commands/command_table.hpp"

#include <algorithm>

#include "commands/registry.hpp"

namespace ombrix::commands {
namespace {

// Whether a JSON value matches a declared type. Each OrNull type also takes an explicit null, and
// an empty array fits TextList because all_of is true over no items. Integer takes only JSON
// integers, so 3.0 does not fit.
bool fits(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::TextOrNull:
      return value.is_string() || value.is_null();
    case ArgType::Boolean:
      return value.is_boolean();
    case ArgType::BooleanOrNull:
      return value.is_boolean() || value.is_null();
    case ArgType::Integer:
      return value.is_number_integer();
    case ArgType::IntegerOrNull:
      return value.is_number_integer() || value.is_null();
    case ArgType::Object:
      return value.is_object();
    case ArgType::ObjectOrNull:
      return value.is_object() || value.is_null();
    case ArgType::TextList:
      return value.is_array() && std::all_of(value.begin(), value.end(),
                                             [](const Json& item) { return item.is_string(); });
  }
  // Reached only for a value outside the listed enumerators, which is refused.
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "texte";
    case ArgType::TextOrNull:
      return "texte ou null";
    case ArgType::Boolean:
      return "booléen";
    case ArgType::BooleanOrNull:
      return "booléen ou null";
    case ArgType::Integer:
      return "entier";
    case ArgType::IntegerOrNull:
      return "entier ou null";
    case ArgType::Object:
      return "objet";
    case ArgType::ObjectOrNull:
      return "objet ou null";
    case ArgType::TextList:
      return "liste de textes";
  }
  return "?";
}

}  // namespace

// With insert_or_assign, registering a name twice keeps the later spec. The name is copied first
// because command is moved into the map in the same call.
void CommandTable::add(CommandSpec command) {
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

void CommandTable::add_for_page(CommandSpec command) {
  command.page_may_call = true;
  add(std::move(command));
}

// The map's transparent comparator lets a string_view be looked up without building a string; the
// pointer stays valid as long as the table lives.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto found = commands_.find(name);
  return found == commands_.end() ? nullptr : &found->second;
}

std::string check_arguments(const CommandSpec& command, const Json& args) {
  if (!args.is_object()) return "les arguments doivent former un objet JSON";
  // Any undeclared key is refused before required or type checks: for resolve_conflict, {path,
  // keep, extra} is refused and the message names extra.
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (const auto& arg : command.args) known = known || arg.name == key;
    if (!known) return "argument inconnu pour " + command.name + " : " + key;
  }
  for (const auto& arg : command.args) {
    auto found = args.find(arg.name);
    if (found == args.end()) {
      if (arg.required) return "argument manquant pour " + command.name + " : " + arg.name;
      continue;
    }
    if (!fits(arg.type, *found))
      return "argument " + arg.name + " de " + command.name + " : " +
             std::string(type_name(arg.type)) + " attendu";
  }
  // The custom check runs only once every present argument has its declared type, so it may call
  // get without testing types first.
  if (command.check) return command.check(args);
  return {};
}

// For resolve_conflict this gives "resolve_conflict {path: texte, keep: texte, name?: texte ou
// null}".
std::string usage_line(const CommandSpec& command) {
  std::string line = command.name + " {";
  bool first = true;
  for (const auto& arg : command.args) {
    if (!first) line += ", ";
    first = false;
    line += arg.name + (arg.required ? "" : "?") + ": " + std::string(type_name(arg.type));
  }
  return line + "}";
}

CommandTable build_command_table() {
  CommandTable table;
  register_all_commands(table);
  return table;
}

}  // namespace ombrix::commands
