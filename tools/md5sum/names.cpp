#include "names.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace md5sum {

bool needs_escape(const std::string& name)
{
    return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string escape(const std::string& name)
{
    std::string out;
    for (const char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

bool unescape(const std::string& text, std::string& name)
{
    name.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0')
            return false;
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case '\\':
            name += '\\';
            break;
        case 'n':
            name += '\n';
            break;
        case 'r':
            name += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

namespace {

// One character of a name: its bytes, and how a shell sees it.
struct Character {
    std::size_t length;
    bool printable;
    // Needs quotes around the name: special to a shell here.
    bool special;
    // May stand inside double quotes unchanged.
    bool fits_double_quotes;
};

bool one_of(const char* set, unsigned char byte)
{
    return byte != 0 && std::strchr(set, byte) != nullptr;
}

Character classify(const std::string& name, std::size_t at, std::mbstate_t& state)
{
    const unsigned char byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
        const bool printable = byte >= 0x20 && byte < 0x7f;
        // '#' and '~' start a comment or a home directory only at the start
        // of a word, and a brace is a word of its own only alone; elsewhere
        // they need no quotes, but once the name is quoted anyway they keep
        // it in single quotes.
        const bool at_start = (byte == '#' || byte == '~') && at == 0;
        const bool brace_alone = (byte == '{' || byte == '}') && name.size() == 1;
        const bool bare_here_only = (byte == '#' || byte == '~' || byte == '{' || byte == '}') && !at_start && !brace_alone;
        const bool special = !printable || one_of(" !\"$&'()*:;<=>?[\\^`|", byte) || at_start || brace_alone;
        const bool fits = printable && !one_of("!\"$&()*;<=>?[\\^`|", byte) && !bare_here_only;
        return Character{1, printable, special, fits};
    }
    wchar_t wide;
    const std::size_t length = std::mbrtowc(&wide, name.data() + at, name.size() - at, &state);
    if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2) || length == 0) {
        state = std::mbstate_t();
        return Character{1, false, true, false};
    }
    const bool printable = std::iswprint(static_cast<std::wint_t>(wide)) != 0;
    return Character{length, printable, !printable, printable};
}

void append_octal(std::string& out, unsigned char byte)
{
    static const char letters[] = "abtnvfr"; // \a (7) to \r (13)
    if (byte >= 7 && byte <= 13) {
        out += '\\';
        out += letters[byte - 7];
        return;
    }
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    out += octal;
}

} // namespace

std::string quote(const std::string& name)
{
    if (name.empty())
        return "''";
    bool special = false;
    bool has_single_quote = false;
    bool all_fit_double_quotes = true;
    bool ends_unprintable = false;
    std::mbstate_t state = std::mbstate_t();
    for (std::size_t i = 0; i < name.size();) {
        const Character c = classify(name, i, state);
        special = special || c.special;
        ends_unprintable = !c.printable;
        has_single_quote = has_single_quote || name[i] == '\'';
        all_fit_double_quotes = all_fit_double_quotes && c.fits_double_quotes;
        i += c.length;
    }
    if (!special)
        return name;
    if (has_single_quote && all_fit_double_quotes)
        return '"' + name + '"';

    // Where a name with a single quote ends in a byte that needs $'...',
    // coreutils writes it as if a $'...' had just closed before its first
    // character: a name that starts printable opens with an empty '' ('''a'),
    // and an escape at the very start has no $' of its own ('\001'\''...).
    std::string out = "'";
    bool in_dollar = has_single_quote && ends_unprintable;
    state = std::mbstate_t();
    for (std::size_t i = 0; i < name.size();) {
        const Character c = classify(name, i, state);
        if (c.printable) {
            // Leaving $'...': a plain run reopens with '', while a quote's
            // own '\'' already closes and reopens.
            if (in_dollar && name[i] != '\'')
                out += "''";
            in_dollar = false;
            if (name[i] == '\'')
                out += "'\\''";
            else
                out.append(name, i, c.length);
        } else {
            if (!in_dollar)
                out += "'$'";
            in_dollar = true;
            for (std::size_t k = 0; k < c.length; ++k)
                append_octal(out, static_cast<unsigned char>(name[i + k]));
        }
        i += c.length;
    }
    return out + "'";
}

} // namespace md5sum
