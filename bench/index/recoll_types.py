#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a Recoll index holds, per file type: run by Debian's python3 (python3-recoll).

  /usr/bin/python3 bench/index/recoll_types.py CONFDIR TYPE...

Prints one line per type, tab-separated: type, documents, documents with text (dbytes > 0).
The type is the lower-case extension of the file (files without one, such as Maildir messages,
are "(none)"); documents inside a file (mbox messages, archive members, attachments) count under
"(inside)". Each type is queried on its own (ext:TYPE; "(none)", the Maildir messages, as
mime:message/rfc822): a query for the whole corpus folder (dir:) returns only part of the index.
A document indexed by its name only, because Recoll's helper for the format was
missing or failed, holds no text and shows as the difference of the two counts.
"""
import collections
import os
import re
import sys

from recoll import recoll


def kind(url, ipath):
    if ipath:
        return '(inside)'
    m = re.search(r'\.([A-Za-z0-9]{1,5})$', os.path.basename(url))
    return m.group(1).lower() if m else '(none)'


def main():
    db = recoll.connect(confdir=sys.argv[1])
    docs = collections.Counter()
    text = collections.Counter()
    for t in sys.argv[2:]:
        q = db.query()
        n = q.execute('mime:message/rfc822' if t == '(none)' else 'ext:' + t, stemming=0)
        for _ in range(n):
            doc = q.fetchone()
            if doc is None:
                break
            k = kind(doc.url, doc.ipath)
            if k != '(inside)' and k != t:
                continue
            docs[k] += 1
            if int(doc.dbytes or 0) > 0:
                text[k] += 1
    for k in sorted(docs, key=lambda k: -docs[k]):
        print('%s\t%d\t%d' % (k, docs[k], text[k]))


if __name__ == '__main__':
    main()
