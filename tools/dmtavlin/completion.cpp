// Writes the shell completion scripts; see completion.h. Each script has a
// fixed part (how a word is completed) and a part made from the command
// line: the commands, each command's options, which options take a value and
// what kind of word each value and argument is.
#include "completion.h"

#include <cstring>
#include <stdexcept>

namespace dmtavlin {

namespace {

// `text` in single quotes for bash and zsh.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// `text` in single quotes for fish, which escapes with a backslash inside them.
std::string FishQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// How a script spells the completion of a word of each kind: a stored name, a
// user, a file, free text, and (made from the choices) one of a set.
struct Spelling {
    const char* name;
    const char* user;
    const char* file;
    const char* text;
    std::string (*choices)(const std::string& joined);  // the choices, blank-separated
};

std::string Spelled(const Spelling& spelling, ValueKind kind,
                    const std::vector<std::string>& choices) {
    switch (kind) {
        case ValueKind::kName:
            return spelling.name;
        case ValueKind::kUser:
            return spelling.user;
        case ValueKind::kFile:
            return spelling.file;
        case ValueKind::kChoice: {
            std::string joined;
            for (const std::string& choice : choices)
                joined += (joined.empty() ? "" : " ") + choice;
            return spelling.choices(joined);
        }
        case ValueKind::kText:
            break;
    }
    return spelling.text;
}

// bash: the word the script's helpers answer ("choice csv json").
const Spelling kBash = {"names", "users", "files", "text",
                        [](const std::string& joined) { return "choice " + joined; }};
// zsh: the action of an _arguments spec ("(csv json)").
const Spelling kZsh = {"_dmtavlin_names", "_dmtavlin_users", "_files", " ",
                       [](const std::string& joined) { return "(" + joined + ")"; }};
// fish: the end of a `complete` line, for an option's value (which the option
// then requires) and for an argument.
const Spelling kFishValue = {
    " -x -a '(__dmtavlin_stored names)'", " -x -a '(__dmtavlin_stored users)'", " -r -F", " -x",
    [](const std::string& joined) { return " -x -a " + FishQuoted(joined); }};
const Spelling kFishArgument = {
    " -a '(__dmtavlin_stored names)'", " -a '(__dmtavlin_stored users)'", " -F", "",
    [](const std::string& joined) { return " -a " + FishQuoted(joined); }};

std::string OptionNames(const std::vector<OptionSpec>& options) {
    std::string out;
    for (const OptionSpec& option : options) {
        for (const std::string& name : option.names) out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

// The options of `command` that are not global ones too (each command's
// --help is the tool's).
std::vector<OptionSpec> OwnOptions(const CommandLineSpec& spec, const CommandSpec& command) {
    std::vector<OptionSpec> own;
    for (const OptionSpec& option : command.options) {
        bool global = false;
        for (const OptionSpec& other : spec.globals) global = global || other.names == option.names;
        if (!global) own.push_back(option);
    }
    return own;
}

// The part of a script that is the same for every command line.
constexpr const char kBashCompleter[] = R"BASH(
# _dmtavlin_stored KIND: the stored preference names or user names, one a
# line, of the company file that the command line being completed names (its
# --db, else $DMTAVLIN_DB, else ./company.db); nothing when it cannot be read.
_dmtavlin_stored() {
    local i db=() value
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        --db)
            value=${COMP_WORDS[i + 1]}
            # --db=LOCATION, which bash splits at the = unless told otherwise
            [[ $value == = ]] && value=${COMP_WORDS[i + 2]}
            ;;
        --db=*) value=${COMP_WORDS[i]#--db=} ;;
        *) continue ;;
        esac
        [[ $value == "~/"* ]] && value=$HOME/${value#"~/"}
        db=(--db "$value")
    done
    command "${COMP_WORDS[0]}" "${db[@]}" completion "$1" 2>/dev/null
}

# _dmtavlin_offer KIND WORD: fills COMPREPLY with what completes WORD.
_dmtavlin_offer() {
    local word typed=$2
    case $1 in
    files)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$typed")
        ;;
    names | users)
        # Preference names are case-blind and stored upper-cased.
        [[ $1 == names ]] && typed=${typed^^}
        while IFS= read -r word; do
            [[ $word == "$typed"* ]] && COMPREPLY+=("$(printf '%q' "$word")")
        done < <(_dmtavlin_stored "$1")
        ;;
    choice\ *)
        mapfile -t COMPREPLY < <(compgen -W "${1#choice }" -- "$typed")
        ;;
    esac
}

_dmtavlin() {
    local cur=${COMP_WORDS[COMP_CWORD]} command="" kind="" index=0 options=1 i word
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((options)) && [[ $word == -?* ]]; then
            if [[ $word == -- ]]; then
                options=0
            elif kind=$(_dmtavlin_value "$command" "$word"); then
                i=$((i + 1))
                # --option=VALUE, which bash splits at the =
                [[ ${COMP_WORDS[i]} == = ]] && i=$((i + 1))
                ((i >= COMP_CWORD)) && break
            fi
            kind=""
            continue
        fi
        if [[ -z $command ]]; then command=$word; else index=$((index + 1)); fi
    done
    [[ $cur == = ]] && cur=""
    if [[ -z $kind ]]; then
        if ((options)) && [[ $cur == -* ]]; then
            kind="choice $(_dmtavlin_options "$command")"
        elif [[ -z $command ]]; then
            kind="choice $_dmtavlin_commands"
        else
            kind=$(_dmtavlin_argument "$command" "$index") || return 0
        fi
    fi
    _dmtavlin_offer "$kind" "$cur"
}

complete -F _dmtavlin dmtavlin
)BASH";

std::string BashScript(const CommandLineSpec& spec) {
    std::string commands;
    std::string options = "_dmtavlin_options() {\n    case $1 in\n";
    std::string values = "_dmtavlin_value() {\n    case \"$1 $2\" in\n";
    std::string arguments = "_dmtavlin_argument() {\n    case \"$1 $2\" in\n";
    for (const CommandSpec& command : spec.commands) {
        const std::vector<OptionSpec> own = OwnOptions(spec, command);
        commands += (commands.empty() ? "" : " ") + command.name;
        options += "    " + Quoted(command.name) + ") echo " +
                   Quoted(OptionNames(spec.globals) + " " + OptionNames(own)) + " ;;\n";
        for (const OptionSpec& option : own) {
            if (!option.takesValue) continue;
            for (const std::string& name : option.names) {
                values += "    " + Quoted(command.name + " " + name) + ") echo " +
                          Quoted(Spelled(kBash, option.kind, option.choices)) + " ;;\n";
            }
        }
        for (std::size_t i = 0; i < command.arguments.size(); ++i) {
            const ArgumentSpec& argument = command.arguments[i];
            // A repeating argument is the last: it takes every index the ones before leave.
            arguments +=
                "    " + (argument.repeats ? Quoted(command.name + " ") + "*"
                                           : Quoted(command.name + " " + std::to_string(i)));
            arguments +=
                ") echo " + Quoted(Spelled(kBash, argument.kind, argument.choices)) + " ;;\n";
        }
    }
    for (const OptionSpec& option : spec.globals) {
        if (!option.takesValue) continue;
        for (const std::string& name : option.names) {
            values += "    *" + Quoted(" " + name) + ") echo " +
                      Quoted(Spelled(kBash, option.kind, option.choices)) + " ;;\n";
        }
    }
    options += "    *) echo " + Quoted(OptionNames(spec.globals)) + " ;;\n    esac\n}\n";
    values += "    *) return 1 ;;\n    esac\n}\n";
    arguments += "    *) return 1 ;;\n    esac\n}\n";
    return "# bash completion for dmtavlin, written by 'dmtavlin completion bash' from the\n"
           "# tool's command line.\n\n_dmtavlin_commands=" +
           Quoted(commands) +
           "\n\n# _dmtavlin_options COMMAND: the options COMMAND takes, the global ones too.\n" +
           options +
           "\n# _dmtavlin_value COMMAND OPTION: what OPTION's value is; fails for a flag.\n" +
           values + "\n# _dmtavlin_argument COMMAND INDEX: what the argument at INDEX is.\n" +
           arguments + kBashCompleter;
}

// zsh: an _arguments spec escapes brackets, colons and backslashes.
std::string ZshEscaped(const std::string& text, const char* special) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || std::strchr(special, c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}

// The _arguments specs of `options`, each quoted: one per name, each
// excluding the option's other names.
std::vector<std::string> ZshOptionSpecs(const std::vector<OptionSpec>& options) {
    std::vector<std::string> specs;
    for (const OptionSpec& option : options) {
        std::string exclusion;
        if (option.names.size() > 1) exclusion = "(" + OptionNames({option}) + ")";
        for (const std::string& name : option.names) {
            std::string spec = exclusion + name;
            if (option.takesValue) spec += name.rfind("--", 0) == 0 ? "=" : "+";
            spec += "[" + ZshEscaped(option.description, "[]") + "]";
            if (option.takesValue) {
                spec += ":" + ZshEscaped(option.typeName, ":") + ":" +
                        Spelled(kZsh, option.kind, option.choices);
            }
            specs.push_back(Quoted(spec));
        }
    }
    return specs;
}

std::vector<std::string> ZshArgumentSpecs(const CommandSpec& command) {
    std::vector<std::string> specs;
    for (const ArgumentSpec& argument : command.arguments) {
        const std::string head = argument.repeats ? "*:" : argument.required ? ":" : "::";
        specs.push_back(Quoted(head + ZshEscaped(argument.name, ":") + ":" +
                               Spelled(kZsh, argument.kind, argument.choices)));
    }
    return specs;
}

constexpr const char kZshCompleter[] = R"ZSH(
# _dmtavlin_stored names|users: what the company file of the line as typed
# holds (its --db or --db=, else the tool's default), one a line.
_dmtavlin_stored() {
    local -a db
    local i=${_dmtavlin_line[(I)--db]}
    (( i )) && db=(--db ${~_dmtavlin_line[i + 1]})
    i=${_dmtavlin_line[(I)--db=*]}
    (( i )) && db=(--db ${~_dmtavlin_line[i]#--db=})
    command ${_dmtavlin_line[1]} $db completion $1 2>/dev/null
}

_dmtavlin_names() {
    local -a names expl
    names=(${(f)"$(_dmtavlin_stored names)"})
    # Preference names are case-blind and stored upper-cased.
    _wanted names expl 'preference name' compadd -M 'm:{a-z}={A-Z}' -a names
}

_dmtavlin_users() {
    local -a users expl
    users=(${(f)"$(_dmtavlin_stored users)"})
    _wanted users expl 'user' compadd -a users
}

_dmtavlin() {
    local curcontext=$curcontext state line ret=1
    local -a _dmtavlin_line
    _dmtavlin_line=("${words[@]}")
    _arguments -C $_dmtavlin_globals '1:command:->command' '*::argument:->argument' && ret=0
    case $state in
    command)
        _describe -t commands command _dmtavlin_commands && ret=0
        ;;
    argument)
        curcontext=${curcontext%:*:*}:dmtavlin-$words[1]:
        _dmtavlin_command $words[1] && ret=0
        ;;
    esac
    return ret
}

_dmtavlin "$@"
)ZSH";

std::string ZshScript(const CommandLineSpec& spec) {
    std::string out =
        "#compdef dmtavlin\n"
        "# zsh completion for dmtavlin, written by 'dmtavlin completion zsh' from the\n"
        "# tool's command line.\n\n_dmtavlin_globals=(\n";
    for (const std::string& option : ZshOptionSpecs(spec.globals)) out += "    " + option + "\n";
    out += ")\n\n_dmtavlin_commands=(\n";
    for (const CommandSpec& command : spec.commands) {
        out += "    " + Quoted(ZshEscaped(command.name, ":") + ":" + command.summary) + "\n";
    }
    out +=
        ")\n\n# _dmtavlin_command COMMAND: completes the words after COMMAND.\n"
        "_dmtavlin_command() {\n    case $1 in\n";
    for (const CommandSpec& command : spec.commands) {
        out += "    " + Quoted(command.name) + ")\n        _arguments $_dmtavlin_globals";
        std::vector<std::string> specs = ZshOptionSpecs(OwnOptions(spec, command));
        for (const std::string& argument : ZshArgumentSpecs(command)) specs.push_back(argument);
        for (const std::string& item : specs) out += " \\\n            " + item;
        out += "\n        ;;\n";
    }
    out += "    *) return 1 ;;\n    esac\n}\n";
    return out + kZshCompleter;
}

std::string FishOptions(const std::vector<OptionSpec>& options, const std::string& condition) {
    std::string out;
    for (const OptionSpec& option : options) {
        out += "complete -c dmtavlin" + condition;
        for (const std::string& name : option.names) {
            out += (name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1));
        }
        if (option.takesValue) out += Spelled(kFishValue, option.kind, option.choices);
        out += " -d " + FishQuoted(option.description) + "\n";
    }
    return out;
}

constexpr const char kFishCompleter[] = R"FISH(
# __dmtavlin_stored names|users: the names or users stored in the company
# file that the line names with --db (else the tool's default), one a line.
function __dmtavlin_stored --argument-names kind
    set -l tokens (commandline -opc)
    set -l db
    if set -l i (contains -i -- --db $tokens)
        set db --db $tokens[(math $i + 1)]
    end
    if set -l given (string replace -rf -- '^--db=' '' $tokens)
        set db --db $given[-1]
    end
    command $tokens[1] $db completion $kind 2>/dev/null
end

# __dmtavlin_at COMMAND INDEX [more]: whether the word being completed is the
# argument at INDEX of COMMAND ("": before the command), or with "more" one
# at INDEX or after it.
function __dmtavlin_at --argument-names command index more
    set -l tokens (commandline -opc)
    set -l seen ""
    set -l n 0
    set -l skip 0
    set -l options 1
    for token in $tokens[2..-1]
        if test $skip = 1
            set skip 0
        else if test $options = 1; and test "$token" = --
            set options 0
        else if test $options = 1; and string match -q -- '-?*' $token
            if contains -- "$seen $token" $__dmtavlin_valued; or contains -- " $token" $__dmtavlin_valued
                set skip 1
            end
        else if test -z "$seen"
            set seen $token
        else
            set n (math $n + 1)
        end
    end
    test "$seen" = "$command"; or return 1
    if test -n "$more"
        test $n -ge $index
    else
        test $n -eq $index
    end
end

complete -c dmtavlin -f
)FISH";

// Adds "COMMAND NAME" for each name of `option` to the fish list `valued`
// (COMMAND "" for a global option).
void AddValued(const std::string& command, const OptionSpec& option, std::string* valued) {
    for (const std::string& name : option.names) {
        valued->push_back(' ');
        valued->append(FishQuoted(command + ' ' + name));
    }
}

std::string FishScript(const CommandLineSpec& spec) {
    std::string valued;
    std::string body;
    for (const OptionSpec& option : spec.globals) {
        if (option.takesValue) AddValued("", option, &valued);
    }
    body += FishOptions(spec.globals, "");
    for (const CommandSpec& command : spec.commands) {
        body += "complete -c dmtavlin -n '__dmtavlin_at \"\" 0' -a " + FishQuoted(command.name) +
                " -d " + FishQuoted(command.summary) + "\n";
    }
    for (const CommandSpec& command : spec.commands) {
        const std::vector<OptionSpec> own = OwnOptions(spec, command);
        for (const OptionSpec& option : own) {
            if (option.takesValue) AddValued(command.name, option, &valued);
        }
        body += FishOptions(own, " -n " + FishQuoted("__dmtavlin_at " + command.name + " 0 more"));
        for (std::size_t i = 0; i < command.arguments.size(); ++i) {
            const ArgumentSpec& argument = command.arguments[i];
            if (argument.kind == ValueKind::kText) continue;
            const std::string at = "__dmtavlin_at " + command.name + " " + std::to_string(i) +
                                   (argument.repeats ? " more" : "");
            body += "complete -c dmtavlin -n " + FishQuoted(at) +
                    Spelled(kFishArgument, argument.kind, argument.choices) + "\n";
        }
    }
    return "# fish completion for dmtavlin, written by 'dmtavlin completion fish' from the\n"
           "# tool's command line.\n\n# The options that take a value: \" OPTION\" for a global "
           "one, \"COMMAND OPTION\".\nset -g __dmtavlin_valued" +
           valued + "\n" + kFishCompleter + "\n" + body;
}

}  // namespace

const std::vector<std::string>& CompletionShells() {
    static const std::vector<std::string> shells = {"bash", "zsh", "fish"};
    return shells;
}

std::string CompletionScript(const CommandLineSpec& spec, const std::string& shell) {
    if (shell == "bash") return BashScript(spec);
    if (shell == "zsh") return ZshScript(spec);
    if (shell == "fish") return FishScript(spec);
    throw std::invalid_argument("no completion for the shell " + shell);
}

std::string CompletionNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        bool plain = !name.empty();
        for (const unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
        if (plain) out += name + "\n";
    }
    return out;
}

}  // namespace dmtavlin
