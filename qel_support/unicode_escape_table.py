# Generates the escaped code-point ranges of unicode_escape.cc from the
# Unicode character database (Debian package unicode-data).
import re
N = 0x110000
cat = ['Cn'] * N
first = None
for line in open('/usr/share/unicode/UnicodeData.txt'):
    f = line.split(';')
    cp = int(f[0], 16); name = f[1]; c = f[2]
    if name.endswith('First>'):
        first = cp; continue
    if name.endswith('Last>'):
        for x in range(first, cp + 1): cat[x] = c
        continue
    cat[cp] = c
ext = [False] * N
for line in open('/usr/share/unicode/DerivedCoreProperties.txt'):
    line = line.split('#')[0].strip()
    if not line: continue
    r, p = [s.strip() for s in line.split(';')]
    if p != 'Grapheme_Extend': continue
    if '..' in r:
        a, b = [int(s, 16) for s in r.split('..')]
    else:
        a = b = int(r, 16)
    for x in range(a, b + 1): ext[x] = True
bad = set('Cc Cf Cs Co Cn Zl Zp Zs'.split())
ranges = []
start = None
for cp in range(0x80, N):
    e = (cat[cp] in bad) or ext[cp]
    if e and start is None: start = cp
    if not e and start is not None:
        ranges.append((start, cp - 1)); start = None
if start is not None: ranges.append((start, N - 1))
print(len(ranges))
with open('unicode_escape_table.inc', 'w') as out:
    for i, (a, b) in enumerate(ranges):
        out.write('    {0x%X, 0x%X},%s' % (a, b, '\n' if i % 4 == 3 else ''))
    out.write('\n')
