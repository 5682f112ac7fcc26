# zrcoll add as a user runs it again and again over a folder: the first run reads everything, a
# second reads nothing, and changes come out as added, updated and deleted documents.
% copy $DATA/docs $TMP/docs
$ zrcoll create $TMP/c --style fs --common $COMMON
created $TMP/c

$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 3 documents in 1 batches, 0 rejected
added 3, updated 0, unchanged 0, deleted 0, rejected 0

$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 0 documents in 0 batches, 0 rejected
added 0, updated 0, unchanged 3, deleted 0, rejected 0

# A newer time, a grown file and a rename (a delete and an add).
% touch $TMP/docs/fox.txt
% write $TMP/docs/sub/minutes.txt "Minutes of the meeting: the garden budget was cut."
% mv $TMP/docs/garden.html $TMP/docs/garden2.html
$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 3 documents in 1 batches, 0 rejected
added 1, updated 2, unchanged 0, deleted 1, rejected 0

$ zrcoll search $TMP/c --query garden --common $COMMON
retrieved 2
100	$TMP/docs/garden2.html	Garden notes
[...]

$ zrcoll search $TMP/c --query tomatoes --fields Title --common $COMMON
retrieved 1
Garden notes

# A gone file is kept with --no-delete, and deleted by the next plain add.
% rm $TMP/docs/fox.txt
$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet --no-delete
submitted 0 documents in 0 batches, 0 rejected
added 0, updated 0, unchanged 2, deleted 0, rejected 0

$ zrcoll search $TMP/c --query fox --fields Title --common $COMMON
retrieved 1
fox.txt

$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 0 documents in 0 batches, 0 rejected
added 0, updated 0, unchanged 2, deleted 1, rejected 0

$ zrcoll search $TMP/c --query fox --common $COMMON
retrieved 0

$ zrcoll info $TMP/c --common $COMMON
documents 2
[...]

# Mistakes a user makes: no such collection, an unknown command.
$ zrcoll add $TMP/nothing $TMP/docs --common $COMMON --quiet
zrcoll: error: VdkCollectionOpen: $TMP/nothing is not a collection
zrcoll: cannot open collection $TMP/nothing (status -50)
[exit 1]

$ zrcoll frobnicate
[...]
[exit 2]
