/*
 * Reads the standby configuration, an INI-like text of sections and "key = value" lines, into a
 * CStandbyConfig. LoadStandbyConfig reads the file and ParseStandbyConfig goes through it line by
 * line, handing each pair to TakeKey, and checks for missing keys only once the whole text is
 * read. The first problem ends the parse with a message that names the file, the line, the section
 * and the key. Secrets are not read here: the configuration keeps where each is stored and on
 * which line that was said, which StandbySecretMessage needs when reading one fails later.
 */
#include "tools/vellhost/StandbyConfig.h"

#include "agent/remote/Channel.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The carriage return is here because std::getline removes only the newline, so files with Windows
// line ends parse the same.
const char kWhitespace[] = " \t\r";

// Text of nothing but whitespace gives an empty string; the test for npos has to come before the
// length is computed. For " ab " first is 1 and last is 2, so two characters are kept.
std::string Trim(const std::string& text)
{
    size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(kWhitespace);
    return text.substr(first, last - first + 1);
}

// A place in the file, for the messages.
struct CWhere {
    // A reference, so a CWhere must not outlive the path it was made with.
    const std::string& path;
    size_t line;
    std::string section;
    std::string key;
};

// Builds text such as "standby.conf:7: [account] port: needs a value". An empty section or key is
// left out together with its punctuation.
std::string Message(const CWhere& where, const std::string& what)
{
    std::string text = where.path + ":" + std::to_string(where.line) + ": ";
    if (!where.section.empty())
        text += "[" + where.section + "] ";
    if (!where.key.empty())
        text += where.key + ": ";
    return text + what;
}

// The account keys go through vellhost's own account options, so that the file and the command line accept the
// same values. The option's name is left out of the reason: the message names the key.
bool TakeAccountKey(const std::string& key, const std::string& value, CAccountOptions& account, std::string& why)
{
    std::string option = key == "uri-param" ? "--uri-param" : "--" + key;
    // Laid out as on a command line, the option and then its value, with i at the option.
    std::vector<std::string> args{option, value};
    size_t i = 0;
    AccountOption taken = ParseAccountOption(args, i, account, why);
    // A reason that starts with "--port " loses that prefix, as the message already has "port: "
    // in front.
    if (taken == AccountOption::kBad && why.rfind(option + " ", 0) == 0)
        why = why.substr(option.size() + 1);
    return taken == AccountOption::kTaken;
}

// Checks one pair and stores it in config. On false, error holds the complete message with its
// place, so the caller only has to return.
bool TakeKey(const CWhere& where, const std::string& value, CStandbyConfig& config, std::string& error)
{
    const std::string& section = where.section;
    const std::string& key = where.key;
    std::string why;
    if (section == "account") {
        static const char* const kKeys[] = {"server", "port", "transport", "user", "uri-param", "agent-name"};
        bool known = false;
        for (const char* k : kKeys)
            known = known || key == k;
        // Checked before the option parser is asked, so that a command-line option outside this
        // list cannot be used as a key.
        if (!known) {
            error = Message(where, "unknown key (server, port, transport, user, uri-param, agent-name)");
            return false;
        }
        // An empty URI parameter is a value of its own; every other key needs one.
        if (value.empty() && key != "uri-param") {
            error = Message(where, "needs a value");
            return false;
        }
        // Stored directly, past the option parser. hasUriParam tells a parameter given as empty
        // from one not given.
        if (key == "uri-param") {
            config.account.uriParam = value;
            config.account.hasUriParam = true;
            return true;
        }
        if (!TakeAccountKey(key, value, config.account, why)) {
            error = Message(where, why);
            return false;
        }
        return true;
    }
    if (section == "agentd") {
        config.remote = true;
        if (value.empty()) {
            error = Message(where, "needs a value");
            return false;
        }
        if (key == "address") {
            config.agentd.address = value;
        } else if (key == "port") {
            // Parsed into a scratch account, so that the daemon's port obeys the same rules as the
            // SIP port without overwriting it.
            CAccountOptions scratch;
            if (!TakeAccountKey("port", value, scratch, why)) {
                error = Message(where, why);
                return false;
            }
            config.agentd.port = scratch.port;
        } else if (key == "fingerprint") {
            // The decoded bytes are dropped: this only checks the form, and the configuration
            // keeps the text.
            uint8_t fingerprint[Remote::kFingerprintSize];
            if (!Remote::ParseFingerprint(value, fingerprint)) {
                error = Message(where, "takes sha256: and 64 hex digits, as vell-agentd init printed it");
                return false;
            }
            config.agentd.fingerprint = value;
        } else if (key == "host-name") {
            config.agentd.hostName = value;
        } else {
            error = Message(where, "unknown key (address, port, fingerprint, host-name)");
            return false;
        }
        return true;
    }
    // The value says where a secret is kept. Its line number is stored with it, since the secret
    // is read long after parsing and a failure then should still point here.
    if (section == "secrets") {
        if (key != "password" && key != "token") {
            error = Message(where, "unknown key (password, token)");
            return false;
        }
        if (value.empty()) {
            error = Message(where, "needs where the secret is kept");
            return false;
        }
        (key == "password" ? config.passwordSource : config.tokenSource) = value;
        (key == "password" ? config.passwordLine : config.tokenLine) = where.line;
        return true;
    }
    error = Message(where, "unknown section (account, agentd, secrets)");
    return false;
}

}  // namespace

// Returns false at the first problem, with error set; config may then be partly filled and should
// not be used.
bool ParseStandbyConfig(const std::string& path, const std::string& text, CStandbyConfig& config,
                        std::string& error)
{
    // Starts from the defaults, so nothing from an earlier parse survives in a key this text
    // leaves out.
    config = CStandbyConfig();
    CWhere where{path, 0, std::string(), std::string()};
    // Where each section began, for the messages about what it lacks.
    size_t accountLine = 0, agentdLine = 0, secretsLine = 0;
    std::vector<std::string> seen;
    std::istringstream lines(text);
    std::string raw;
    while (std::getline(lines, raw)) {
        // Counted before blank lines and comments are skipped, so numbers match an editor's. They
        // start at 1, which lets 0 stand for a section not seen.
        ++where.line;
        where.key.clear();
        std::string line = Trim(raw);
        // A UTF-8 byte order mark would otherwise hide the '[' of a header on the first line.
        // Whitespace may follow the mark, hence the second Trim.
        if (where.line == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line = Trim(line.substr(3));
        // A comment takes a whole line. In "user = a#b" or "user = a # b" the rest belongs to the
        // value.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            // Also refuses a lone "[", whose last character is not ']', so the length size() - 2
            // below cannot wrap around. A header with a comment after it is refused too.
            if (line.back() != ']') {
                error = Message(where, "a section header ends with ']'");
                return false;
            }
            where.section = Trim(line.substr(1, line.size() - 2));
            if (where.section != "account" && where.section != "agentd" && where.section != "secrets") {
                error = Message(where, "unknown section (account, agentd, secrets)");
                return false;
            }
            // Refers to the counter of this section; the last branch can only be secrets, as other
            // names were refused above.
            size_t& first = where.section == "account" ? accountLine
                            : where.section == "agentd" ? agentdLine
                                                        : secretsLine;
            if (first) {
                error = Message(where, "given twice (first at line " + std::to_string(first) + ")");
                return false;
            }
            first = where.line;
            // Set by the header itself, so an empty [agentd] section is reported as incomplete and
            // does not fall back to the in-process agent.
            if (where.section == "agentd")
                config.remote = true;
            continue;
        }
        // Splits at the first '=', so a value may contain more of them: "uri-param = a=b" gives
        // the value "a=b".
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = Message(where, "not \"key = value\"");
            return false;
        }
        where.key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        if (where.key.empty()) {
            error = Message(where, "a key is missing before '='");
            return false;
        }
        if (where.section.empty()) {
            error = Message(where, "comes before any section");
            return false;
        }
        // The section is part of the name, so port may appear under both account and agentd, but
        // only once in each.
        std::string id = where.section + "." + where.key;
        for (const std::string& s : seen) {
            if (s == id) {
                error = Message(where, "given twice");
                return false;
            }
        }
        seen.push_back(id);
        if (!TakeKey(where, value, config, error))
            return false;
    }

    // What is missing is named with the line of its section, or the file's last line when the section is absent.
    auto missing = [&](size_t sectionLine, const char* section, const char* key, const std::string& what) {
        CWhere at{path, sectionLine ? sectionLine : std::max<size_t>(where.line, 1), section, key};
        error = Message(at, what);
        // Always false, so that each check below can report and leave in one statement.
        return false;
    };
    const CStandbyConfig& c = config;
    if (!accountLine)
        return missing(0, "account", "", "the section is missing: the SIP account to register");
    if (c.account.server.empty())
        return missing(accountLine, "account", "server", "missing: the SIP registrar (host name or address)");
    if (c.account.user.empty())
        return missing(accountLine, "account", "user", "missing: the account's user name");
    // These are required only when the section is there; host-name may be left out. A port of 0
    // counts as missing.
    if (c.remote) {
        if (c.agentd.address.empty())
            return missing(agentdLine, "agentd", "address", "missing: vell-agentd's host name or address");
        if (!c.agentd.port)
            return missing(agentdLine, "agentd", "port", "missing: vell-agentd's control port");
        if (c.agentd.fingerprint.empty())
            return missing(agentdLine, "agentd", "fingerprint", "missing: vell-agentd's certificate fingerprint");
    }
    if (c.passwordSource.empty())
        return missing(secretsLine, "secrets", "password", "missing: where the SIP password is kept");
    if (c.remote && c.tokenSource.empty())
        return missing(secretsLine, "secrets", "token", "missing: where the host's token is kept");
    // The in-process agent takes no token. Refusing one here shows a forgotten [agentd] section,
    // where ignoring it would quietly start the host in its trial mode.
    if (!c.remote && !c.tokenSource.empty()) {
        CWhere at{path, secretsLine, "secrets", "token"};
        error = Message(at, "only used with an [agentd] section");
        return false;
    }
    return true;
}

bool LoadStandbyConfig(const std::string& path, CStandbyConfig& config, std::string& error)
{
    // Opened as binary so that the parser gets the bytes as they are; it handles the line ends and
    // the byte order mark itself.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    // An empty file gets this far as well, and is reported as lacking its [account] section.
    return ParseStandbyConfig(path, text.str(), config, error);
}

// Gives a secret that could not be read the same form of message as a parse error. The line is the
// one TakeKey stored for that key.
std::string StandbySecretMessage(const std::string& path, size_t line, const char* key, const std::string& why)
{
    return Message(CWhere{path, line, "secrets", key}, why);
}
