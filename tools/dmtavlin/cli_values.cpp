// The command line of the operations on one preference at a time: init,
// get, set, get-list, set-list, unset, purge, sticky-get and sticky-set; and
// what every command's formatting shares (cli.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "DBMgr/companyschema.h"
#include "cli.h"
#include "cli_commands.h"
#include "files.h"
#include "terminal.h"
#include "transfer.h"

namespace dmtavlin {

void StderrFeedback::Warning(const std::string& text) {
    PrintWarning(text);
}

void StderrFeedback::Note(const std::string& text) {
    PrintNote(text);
}

// Hands the whole text to stdio, and a short write becomes a Failure with the system's reason.
// Empty text is skipped, so a view without data never reaches fwrite. Nothing is flushed here: a
// caller whose reader waits for the text, as PrintChanges does, must flush by itself.
void WriteStdout(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

// Turns the parsed flags into a level, so it must run after the parse, when the count of --for is
// known. The count decides and not the text, so an empty NAME still selects a named user. The
// company flag is not read: without --for or --user the level keeps its default kind.
Level LevelFlags::Resolve() const {
    Level level;
    if (forOption != nullptr && forOption->count() > 0) {
        level.kind = Level::Kind::kNamedUser;
        level.userName = forUser;
    } else if (user) {
        level.kind = Level::Kind::kUser;
    }
    return level;
}

// Ties the flags to the caller's LevelFlags, which must live until the action has resolved them.
// Without withFor no --for exists and forOption is left alone, which is why Resolve tests it for
// null. The exclusions make the parser refuse two levels at once, so Resolve need not settle such
// a conflict.
void AddLevelFlags(CLI::App& command, LevelFlags& flags, bool withFor) {
    CLI::Option* company =
        command.add_flag("--company", flags.company, "the company-wide value (the default)");
    CLI::Option* user = command.add_flag("--user", flags.user, "the signed-in user's value (--as)");
    company->excludes(user);
    if (withFor) {
        flags.forOption =
            command.add_option("--for", flags.forUser, "the value of the user named NAME")
                ->type_name("NAME");
        flags.forOption->excludes(company)->excludes(user);
    }
}

void AddPrefArgument(CLI::App& command, std::string& name) {
    command.add_option("PREF", name, "preference name (case-blind)")->required();
}

namespace {

using Json = nlohmann::ordered_json;

// What a single value holds: what standard input may bring for one.
constexpr std::size_t kMaxValueBytes = DBMgr::schema::kValueBytes;

// The level and name of a single-value or list command.
struct Target {
    LevelFlags level;
    std::string name;
};

// Declares the level flags and then PREF. Positional words are filled in the order of declaration,
// so a command that takes a VALUE must declare it after this call, or the name and the value would
// change places.
std::shared_ptr<Target> AddTarget(CLI::App& command, bool withFor) {
    auto target = std::make_shared<Target>();
    AddLevelFlags(command, target->level, withFor);
    AddPrefArgument(command, target->name);
    return target;
}

// The order of the three calls is the order of the words on the command line. sticky-set declares
// its VALUE after them, so in "A B 3 Yes" the value is the fourth word.
void AddStickyId(CLI::App& command, StickyId& id) {
    command.add_option("FIRST", id.first, "first part of the report's identity")->required();
    command.add_option("SECOND", id.second, "second part of the report's identity")->required();
    command.add_option("NUMBER", id.number, "the setting's number")->required();
}

// --type: the type a value is read or written as (value_types.h).
void AddTypeOption(CLI::App& command, ValueType& type, const char* what) {
    // The parser runs the check before the callback, so the callback may dereference the result of
    // ValueTypeNamed: a name without a type has been refused by then. The callback writes through
    // a reference, so the caller's ValueType must outlive the parse.
    command
        .add_option_function<std::string>(
            "--type", [&type](const std::string& name) { type = *ValueTypeNamed(name); }, what)
        ->check(
            [](const std::string& name) {
                // A CLI11 check answers with an empty string for a good word and with the error
                // message for a bad one.
                return ValueTypeNamed(name) ? std::string()
                                            : "must be bool, int or text, not '" + name + "'";
            },
            "")
        ->type_name("TYPE:{bool,int,text}");  // the choices, for the help and the completions
}

// A JSON string of `value`, which must be valid UTF-8.
std::string JsonText(const std::string& value, const char* forRaw) {
    // Tested first because the JSON library would throw an error of its own on such bytes; this
    // one names the output option that can carry them.
    if (!IsValidUtf8(value)) {
        throw Failure(std::string("the value is not valid UTF-8, which JSON cannot carry; use ") +
                      forRaw);
    }
    return Json(value).dump(-1, ' ', /*ensure_ascii=*/false) + "\n";
}

// Builds the complete output before anything is written, so a value that JSON cannot carry fails
// the command without leaving half an array behind. An empty list gives no output at all in plain
// form and [] with JSON.
std::string ListText(const std::vector<std::string>& values, bool json, bool nul) {
    if (!json) {
        std::string out;
        for (const std::string& v : values) {
            out += v;
            // Added as a single character: a C string holding just a NUL byte counts as empty and
            // would add nothing.
            out.push_back(nul ? '\0' : '\n');
        }
        return out;
    }
    Json array = Json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!IsValidUtf8(values[i])) {
            throw Failure("value " + std::to_string(i + 1) +
                          " is not valid UTF-8, which JSON cannot carry; use -z for "
                          "NUL-separated output");
        }
        array.push_back(values[i]);
    }
    return array.dump(-1, ' ', /*ensure_ascii=*/false) + "\n";
}

}  // namespace

Action DeclareInit(CLI::App&) {
    return [](Context& context) { Init(context); };
}

Action DeclareGet(CLI::App& command) {
    struct Args {
        std::shared_ptr<Target> target;
        GetOptions options;
        std::string fallback;
        bool json = false;
        bool nul = false;
        bool raw = false;
        CLI::Option* fallbackOption = nullptr;
    };
    const auto args = std::make_shared<Args>();
    args->target = AddTarget(command, true);
    args->fallbackOption =
        command.add_option("--default", args->fallback, "answer TEXT when nothing is stored")
            ->type_name("TEXT");
    AddTypeOption(
        command, args->options.type,
        "the stored text must be a bool or an int (printed as true/false, or in decimal)");
    CLI::Option* json = command.add_flag("--json", args->json, "print the value as a JSON string");
    CLI::Option* nul = command.add_flag("-z,--null", args->nul,
                                        "end the value with a NUL byte instead of a newline");
    CLI::Option* raw =
        command.add_flag("--raw", args->raw, "write the value's bytes with nothing added");
    // Together with the next line this covers all three pairs, so at most one of the output forms
    // is set when the action runs.
    json->excludes(nul)->excludes(raw);
    nul->excludes(raw);
    return [args](Context& context) {
        GetOptions options = args->options;
        // The fallback is passed on only when --default was given, so --default with an empty TEXT
        // answers with the empty text, while no --default leaves the option unset.
        if (args->fallbackOption->count() > 0) options.fallback = args->fallback;
        const std::string value =
            GetValue(context, args->target->level.Resolve(), args->target->name, options);
        if (args->json) {
            // A typed value is a JSON boolean or number, not a string.
            WriteStdout(options.type == ValueType::kText ? JsonText(value, "--raw or -z")
                                                         : value + "\n");
        } else {
            // The terminator is a char, so with -z a real NUL byte is appended to the string and
            // counted in its size.
            WriteStdout(args->raw ? value : value + (args->nul ? '\0' : '\n'));
        }
    };
}

Action DeclareSet(CLI::App& command) {
    const auto target = AddTarget(command, true);
    const auto value = std::make_shared<std::string>();
    const auto type = std::make_shared<ValueType>(ValueType::kText);
    AddTypeOption(command, *type, "VALUE must be a bool or an int, stored in its canonical form");
    command.add_option("VALUE", *value, "the value; \"-\" reads standard input")->required();
    return [target, value, type](Context& context) {
        const Level level = target->level.Resolve();
        // A name or user that cannot be stored is refused before any input is read.
        CheckTarget(level, target->name);
        std::string stored = *value;
        // Only the exact word "-" means standard input. A "--" before it changes nothing, since
        // the word arrives here the same.
        if (stored == "-") {
            // Gives ReadInput the byte limit of one stored value and the name of the source.
            ValueGuard guard(kMaxValueBytes, "standard input");
            stored = ReadInput("-", guard);
        }
        SetValue(context, level, target->name, stored, std::nullopt, *type);
    };
}

Action DeclareGetList(CLI::App& command) {
    struct Args {
        LevelFlags level;
        std::string name;
        bool json = false;
        bool nul = false;
    };
    const auto args = std::make_shared<Args>();
    AddLevelFlags(command, args->level, true);
    CLI::Option* json = command.add_flag("--json", args->json, "print a JSON array of strings");
    command.add_flag("-z,--null", args->nul, "end each value with a NUL byte instead of a newline")
        ->excludes(json);
    AddPrefArgument(command, args->name);
    return [args](Context& context) {
        const auto values = GetList(context, args->level.Resolve(), args->name);
        WriteStdout(ListText(values, args->json, args->nul));
    };
}

Action DeclareSetList(CLI::App& command) {
    const auto target = AddTarget(command, true);
    const auto values = std::make_shared<std::vector<std::string>>();
    // Not required: with no VALUE the vector stays empty and the empty list is stored. PREF takes
    // the first word and this option the rest, so "P a b" stores a and b under P.
    command.add_option("VALUE", *values, "the elements, in order");
    return [target, values](Context& context) {
        SetList(context, target->level.Resolve(), target->name, *values);
    };
}

Action DeclareUnset(CLI::App& command) {
    const auto target = AddTarget(command, true);
    return [target](Context& context) { Unset(context, target->level.Resolve(), target->name); };
}

Action DeclarePurge(CLI::App& command) {
    // The user to purge comes from the argument and is separate from the signed-in user of --as.
    const auto user = std::make_shared<std::string>();
    command.add_option("USER", *user, "the user whose values go")->required();
    return [user](Context& context) { Purge(context, *user); };
}

Action DeclareStickyGet(CLI::App& command) {
    struct Args {
        StickyId id;
        bool asBool = false;
        bool json = false;
        // With --bool and no --default, a setting that was never stored reads as no.
        std::string fallback = "no";
    };
    const auto args = std::make_shared<Args>();
    CLI::Option* asBool =
        command.add_flag("--bool", args->asBool, "print the setting as yes or no");
    command.add_flag("--json", args->json,
                     "print the setting as a JSON string (with --bool: true or false)");
    // needs makes the parser refuse --default without --bool, as the plain branch of the action
    // never looks at the fallback.
    command.add_option("--default", args->fallback, "answer with --bool when nothing is stored")
        ->check(CLI::IsMember({"yes", "no"}, CLI::ignore_case))
        ->needs(asBool);
    AddStickyId(command, args->id);
    return [args](Context& context) {
        if (!args->asBool) {
            const std::string value = StickyGet(context, args->id);
            WriteStdout(args->json ? JsonText(value, "plain output") : value + "\n");
            return;
        }
        // The check accepts any case, so "YES" gets this far and must be lowered before the
        // comparison.
        const bool fallback = CLI::detail::to_lower(args->fallback) == "yes";
        const bool yes = StickyGetBool(context, args->id, fallback);
        if (args->json) {
            WriteStdout(yes ? "true\n" : "false\n");
        } else {
            WriteStdout(yes ? "yes\n" : "no\n");
        }
    };
}

Action DeclareStickySet(CLI::App& command) {
    struct Args {
        StickyId id;
        bool asBool = false;
        std::string value;
    };
    const auto args = std::make_shared<Args>();
    command.add_flag("--bool", args->asBool, "VALUE is yes or no, stored as Y or N");
    AddStickyId(command, args->id);
    command.add_option("VALUE", args->value, "the value (yes or no with --bool)")->required();
    return [args](Context& context) {
        if (!args->asBool) {
            StickySet(context, args->id, args->value);
            return;
        }
        // Checked here and not on the option, because VALUE is free text unless --bool is given.
        // "Yes" becomes "yes" and is stored as true; "y" is refused before anything is written.
        const std::string answer = CLI::detail::to_lower(args->value);
        if (answer != "yes" && answer != "no") {
            throw UsageError("sticky-set --bool: VALUE must be yes or no, not '" + args->value +
                             "'");
        }
        StickySetBool(context, args->id, answer == "yes");
    };
}

}  // namespace dmtavlin
