"""Prints a workbook's first sheet as JSON, read by openpyxl (an xlsx reader independent of the
writer), plus the shared strings decoded as the format defines them.

Usage: read_xlsx.py FILE
Output: {"sheets": [...], "max_row": N, "max_column": N, "inline": N,
         "cells": {"A1": {"type": "s"|"n"|"b"|"d", "value": ..., "format_id": N, "format": "...",
                          "raw": "..."}},
         "strings": [...]}
Dates come as ISO text ("2024-05-01T08:30:00"), and times of day (format 21) as "HH:MM:SS";
"raw" is the number as the sheet's XML writes it (absent for strings); empty cells are left out. openpyxl does not
decode the format's "_xHHHH_" escapes in cell texts, so "strings" holds every text of the sheet,
shared strings first, then the inline ones in cell order, with them decoded (an escape stands for
the character HHHH), as a spreadsheet program shows it; "inline" counts the cells whose text is
written in the sheet itself (an inline string) rather than in the shared table.
"""
import datetime
import json
import re
import sys
import xml.etree.ElementTree as ET
import zipfile

import openpyxl

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
ESCAPE = re.compile("_x([0-9A-Fa-f]{4})_")


def decoded(item):
    text = "".join(t.text or "" for t in item.iter(MAIN + "t"))
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


def inline_cells(path):
    with zipfile.ZipFile(path) as z:
        sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    return sum(1 for c in sheet.iter(MAIN + "c") if c.get("t") == "inlineStr")


def strings(path):
    out = []
    with zipfile.ZipFile(path) as z:
        if "xl/sharedStrings.xml" in z.namelist():
            out += [decoded(si) for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall(MAIN + "si")]
        sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    out += [decoded(c.find(MAIN + "is")) for c in sheet.iter(MAIN + "c") if c.get("t") == "inlineStr"]
    return out


def raw_numbers(path):
    """The <v> text of every number cell of the first sheet, by reference."""
    with zipfile.ZipFile(path) as z:
        root = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    out = {}
    for c in root.iter(MAIN + "c"):
        v = c.find(MAIN + "v")
        if v is not None and c.get("t") in (None, "n"):
            out[c.get("r")] = v.text
    return out


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    sheet = book.worksheets[0]
    raw = raw_numbers(sys.argv[1])
    cells = {}
    for row in sheet.iter_rows():
        for cell in row:
            if cell.value is None:
                continue
            value = cell.value
            if isinstance(value, (datetime.datetime, datetime.time)):
                value = value.isoformat()
            elif isinstance(value, datetime.timedelta):
                value = str(value)
            cells[cell.coordinate] = {
                "type": cell.data_type,
                "value": value,
                "format_id": cell._style.numFmtId,
                "format": cell.number_format,
            }
            if cell.coordinate in raw:
                cells[cell.coordinate]["raw"] = raw[cell.coordinate]
    json.dump({"sheets": book.sheetnames, "max_row": sheet.max_row, "max_column": sheet.max_column,
               "cells": cells, "strings": strings(sys.argv[1]), "inline": inline_cells(sys.argv[1])}, sys.stdout)


if __name__ == "__main__":
    main()
