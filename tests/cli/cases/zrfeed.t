# zrfeed runs the directory feeder once over a folder and prints what an update would hand to
# the engine: a first run, the retry of a key that failed, a deletion, counting mode, a
# temporary history, a new history folder and usage errors.
% copy $DATA/docs $TMP/docs
% write $TMP/docs/x.doc x
$ zrfeed --history $TMP/hist --subdirs --ext "txt html" --fail $TMP/docs/garden.html $TMP/docs
insert $TMP/docs/fox.txt
insert $TMP/docs/garden.html
insert $TMP/docs/sub/minutes.txt
commit-delete
commit-insert
result 0

# The key that failed comes again; the others are done.
$ zrfeed --history $TMP/hist --subdirs --ext "txt html" $TMP/docs
insert $TMP/docs/garden.html
commit-delete
commit-insert
result 0

% rm $TMP/docs/fox.txt
$ zrfeed --history $TMP/hist --subdirs --ext "txt html" $TMP/docs
delete $TMP/docs/fox.txt
commit-delete
commit-insert
result 0

# Counting mode says what would change and writes no history.
$ ls $TMP/hist
$TMP^docs^.lst
$TMP^docs^sub^.lst

$ zrfeed --history $TMP/hist --count-only --ext doc $TMP/docs
delete $TMP/docs/garden.html
insert $TMP/docs/x.doc
delete $TMP/docs/sub/minutes.txt
commit-delete
commit-insert
result 0

$ ls $TMP/hist
$TMP^docs^.lst
$TMP^docs^sub^.lst

# Without --history every file is new and no history folder is left behind.
% mkdir $TMP/scratch
$ TMPDIR=$TMP/scratch zrfeed $TMP/docs/sub
insert $TMP/docs/sub/minutes.txt
commit-delete
commit-insert
result 0

$ ls $TMP/scratch

# A history folder that does not exist yet is created.
$ zrfeed --history $TMP/hist/new/deeper $TMP/docs/sub
insert $TMP/docs/sub/minutes.txt
commit-delete
commit-insert
result 0

$ ls $TMP/hist/new/deeper
$TMP^docs^sub^.lst

$ zrfeed
[...]
[exit 2]

$ zrfeed --bogus $TMP/docs
[...]
[exit 2]
