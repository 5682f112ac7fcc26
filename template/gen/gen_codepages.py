#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Generates template/codepages_data.cc, the code-page catalogue of Translate.

The catalogue is one common list of characters (positions) and, for each of the 40 single-byte
code pages, a column that holds at every position the byte encoding that character in the page,
or an ASCII substitute (base letter, straight quote, hyphen) or a blank where the page lacks it.

Upper halves (0x80-0xFF) come from glibc iconv; the two pages iconv lacks, the Czech Kamenicky
page (cp895) and IBM 853, are written out below. The character list is the union of those upper
halves, sorted by code point, then extended with further Latin letters and punctuation that have
ASCII substitutes, so that UTF-8 text converts well, up to 1327 positions.

Usage (from template/): python3 gen/gen_codepages.py > codepages_data.cc
"""
import subprocess
import sys
import unicodedata

CATALOGUE = [
    ("cp1250", "CP1250"), ("cp1251", "CP1251"), ("cp1252", "CP1252"), ("cp1253", "CP1253"),
    ("cp1254", "CP1254"), ("cp1255", "CP1255"), ("cp1257", "CP1257"), ("cp1258", "CP1258"),
    ("cp437", "CP437"), ("cp737", "CP737"), ("cp775", "CP775"), ("cp850", "CP850"),
    ("cp851", "IBM851"), ("cp852", "CP852"), ("cp853", None), ("cp855", "CP855"),
    ("cp857", "CP857"), ("cp860", "CP860"), ("cp861", "CP861"), ("cp862", "CP862"),
    ("cp863", "CP863"), ("cp864", "IBM864"), ("cp865", "CP865"), ("cp866", "CP866"),
    ("cp869", "CP869"), ("cp874", "CP874"), ("cp895", None), ("iso8859", "ISO-8859-1"),
    ("iso8859.1", "ISO-8859-1"), ("iso8859.10", "ISO-8859-10"), ("iso8859.2", "ISO-8859-2"),
    ("iso8859.3", "ISO-8859-3"), ("iso8859.4", "ISO-8859-4"), ("iso8859.5", "ISO-8859-5"),
    ("iso8859.6", "ISO-8859-6"), ("iso8859.7", "ISO-8859-7"), ("iso8859.8", "ISO-8859-8"),
    ("iso8859.9", "ISO-8859-9"), ("koi8-r", "KOI8-R"), ("ascii7", None),
]

TOTAL_POSITIONS = 1327

# Upper halves of the CP437 family, shared by the two pages written out by hand.
CP437_B0_FF = (
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩"
    "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0")

# Kamenicky (cp895), the Czech and Slovak DOS page: 0x80-0xAF differ from cp437, the rest agrees.
CP895 = (
    "ČüéďäĎŤčěĚĹÍľĺÄÁ"
    "ÉžŽôöÓůÚýÖÜŠĽÝŘť"
    "áíóúňŇŮÔšřŕŔ¼§«»" + CP437_B0_FF)

# IBM 853 (Latin-3 DOS page); "\0" marks an unassigned byte.
CP853 = (
    "ÇüéâäàĉçêëèïîìÄĈ"
    "ÉċĊôöòûùİÖÜĝ£Ĝ×ĵ"
    "áíóúñÑĞğĤĥ\0½Ĵş«»"
    "░▒▓│┤ÁÂÀŞ╣║╗╝Żż┐"
    "└┴┬├─┼Ŝŝ╚╔╩╦╠═╬¤"
    "\0\0ÊËÈıÍÎÏ┘┌█▄\0Ì▀"
    "ÓßÔÒĠġµĦħÚÛÙŬŭ\0´"
    "\u00ad\0ℓŉ˘§÷¸°¨˙\0³²■\u00a0")

# ASCII substitutes that decomposition does not give.
SUBSTITUTES = {
    "‘": "'", "’": "'", "‚": "'", "‛": "'", "′": "'", "´": "'", "ʼ": "'", "ʻ": "'",
    "“": '"', "”": '"', "„": '"', "‟": '"', "″": '"', "«": '"', "»": '"', "¨": '"', "˝": '"',
    "‹": "<", "›": ">", "–": "-", "—": "-", "‒": "-", "―": "-", "−": "-", "‐": "-", "‑": "-",
    "\u00ad": "-", "¬": "-", "…": ".", "·": ".", "∙": ".", "•": "*", "†": "+", "‡": "+",
    "ˆ": "^", "˜": "~", "‰": "%", "¦": "|", "×": "x", "÷": "/", "¡": "!", "¿": "?", "¢": "c",
    "µ": "u", "ß": "s", "æ": "a", "Æ": "A", "œ": "o", "Œ": "O", "ø": "o", "Ø": "O",
    "đ": "d", "Đ": "D", "ð": "d", "Ð": "D", "ł": "l", "Ł": "L", "ħ": "h", "Ħ": "H", "ı": "i",
    "ĸ": "k", "ŧ": "t", "Ŧ": "T", "þ": "t", "Þ": "T", "ŋ": "n", "Ŋ": "N", "ƒ": "f",
    "ŀ": "l", "Ŀ": "L", "ŉ": "n", "ℓ": "l", "ƀ": "b", "ɓ": "b", "ƈ": "c", "ɗ": "d",
    "ǥ": "g", "Ǥ": "G", "ɨ": "i", "ƙ": "k", "ƚ": "l", "ɲ": "n", "ƞ": "n", "ɵ": "o",
    "ʉ": "u", "ƴ": "y", "ƶ": "z", "Ƶ": "Z", "ǝ": "e", "ə": "e", "Ə": "E", "ɛ": "e",
    "ĳ": "i", "Ĳ": "I", "ǆ": "d", "ǅ": "D", "Ǆ": "D", "ǉ": "l", "ǈ": "L", "Ǉ": "L",
    "ǌ": "n", "ǋ": "N", "Ǌ": "N", "ʒ": "z", "Ʒ": "Z", "ſ": "s", "ẞ": "S",
    "€": " ",
}

# Single-letter transliterations of Greek and Cyrillic letters (lower case; capitals follow).
GREEK = dict(zip("αβγδεζηθικλμνξοπρσςτυφχψω", "abgdezitiklmnxoprsstyfcpo"))
assert len(GREEK) == 25
CYRILLIC = dict(zip("абвгдежзийклмнопрстуфхцчшщъыьэюяёђѓєѕіїјљњћќўџґ",
                    "abvgdezzijklmnoprstufhccss'y'ejjedgeziijlnckudg"))
assert len(CYRILLIC) == 47


def iconv_upper_half(charset):
    """Returns the 128 characters of bytes 0x80-0xFF of charset ("\\0" where unassigned)."""
    out = []
    for b in range(0x80, 0x100):
        r = subprocess.run(["iconv", "-f", charset, "-t", "UTF-32LE"], input=bytes([b]),
                           capture_output=True)
        if r.returncode != 0 or len(r.stdout) != 4:
            out.append("\0")
        else:
            out.append(chr(int.from_bytes(r.stdout, "little")))
    return "".join(out)


def usable(ch):
    """A character of a code page that belongs in the list (not a control or unassigned byte)."""
    return ch != "\0" and ord(ch) >= 0xA0 or (ch != "\0" and 0x20 <= ord(ch) < 0x7F)


def ascii_substitute(ch):
    if ord(ch) < 0x80:
        return ch
    if ch in SUBSTITUTES:
        return SUBSTITUTES[ch]
    base = unicodedata.normalize("NFD", ch)
    if base and ord(base[0]) < 0x80 and all(unicodedata.combining(c) for c in base[1:]):
        return base[0] if base[0].isprintable() else " "
    compat = unicodedata.normalize("NFKD", ch)
    compat = "".join(c for c in compat if not unicodedata.combining(c))
    if len(compat) == 1 and ord(compat) < 0x80 and compat.isprintable():
        return compat
    letter = base[0]
    lower = letter.lower()
    for table in (GREEK, CYRILLIC):
        if lower in table:
            sub = table[lower]
            return sub.upper() if letter != lower else sub
    name = unicodedata.name(ch, "")
    if name.startswith("BOX DRAWINGS"):
        if "VERTICAL" in name and "HORIZONTAL" not in name and "AND" not in name:
            return "|"
        if "HORIZONTAL" in name and "VERTICAL" not in name and "AND" not in name:
            return "-"
        return "+"
    return " "


def extra_characters(have):
    """Further Latin letters and punctuation with an ASCII substitute, in code-point order."""
    ranges = [(0x00A0, 0x0250), (0x1E00, 0x1F00), (0x2010, 0x2030), (0x0300, 0x0370),
              (0x0370, 0x0530), (0x1F00, 0x2000), (0xFF01, 0xFF5F)]
    for lo, hi in ranges:
        for cp in range(lo, hi):
            ch = chr(cp)
            if ch in have or unicodedata.category(ch) == "Cn":
                continue
            if unicodedata.category(ch).startswith("M") or ascii_substitute(ch) != " ":
                yield ch


def main():
    halves = {}
    for name, charset in CATALOGUE:
        if name == "cp895":
            halves[name] = CP895
        elif name == "cp853":
            halves[name] = CP853
        elif charset:
            halves[name] = iconv_upper_half(charset)
        else:
            halves[name] = "\0" * 128
        assert len(halves[name]) == 128, name
    chars = sorted({c for h in halves.values() for c in h if usable(c)})
    base_count = len(chars)
    for ch in extra_characters(set(chars)):
        if len(chars) >= TOTAL_POSITIONS:
            break
        chars.append(ch)
    assert len(chars) == TOTAL_POSITIONS, len(chars)
    columns = []
    for name, _ in CATALOGUE:
        where = {}
        for i, c in enumerate(halves[name]):
            if usable(c) and c not in where:
                where[c] = 0x80 + i
        columns.append([where.get(c, ord(ascii_substitute(c))) for c in chars])

    w = sys.stdout.write
    w("// Generated by template/gen/gen_codepages.py; do not edit.\n")
    w("// The code-page catalogue: %d positions (%d from the 40 pages, %d more for UTF-8 text).\n"
      % (len(chars), base_count, len(chars) - base_count))
    w('#include "zrtemplate/cp.h"\n\nnamespace zr::tmpl {\nnamespace {\n\n// clang-format off\n')
    w("constexpr char32_t kPositions[%d] = {\n" % len(chars))
    for i in range(0, len(chars), 10):
        w("    " + " ".join("0x%04X," % ord(c) for c in chars[i:i + 10]) + "\n")
    w("};\n\n")
    for (name, _), col in zip(CATALOGUE, columns):
        ident = "k_" + name.replace(".", "_").replace("-", "_")
        w("constexpr unsigned char %s[%d] = {\n" % (ident, len(col)))
        for i in range(0, len(col), 16):
            w("    " + " ".join("0x%02X," % b for b in col[i:i + 16]) + "\n")
        w("};\n\n")
    w("constexpr CodePageColumn kColumns[%d] = {\n" % len(CATALOGUE))
    for name, _ in CATALOGUE:
        ident = "k_" + name.replace(".", "_").replace("-", "_")
        w('    {"%s", %s},\n' % (name, ident))
    w("};\n// clang-format on\n\n}  // namespace\n\n")
    w("std::span<const char32_t> CodePagePositions() { return kPositions; }\n\n")
    w("std::span<const CodePageColumn> CodePageCatalogue() { return kColumns; }\n\n")
    w("}  // namespace zr::tmpl\n")


if __name__ == "__main__":
    main()
