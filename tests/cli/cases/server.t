# A collection made with zrcoll, searched through a running server by the command-line client,
# and the client's other calls.
% copy $DATA/docs $TMP/docs
$ zrcoll create $TMP/c --style fs --common $COMMON
created $TMP/c

$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 3 documents in 1 batches, 0 rejected
added 3, updated 0, unchanged 0, deleted 0, rejected 0

% server CollectionCount=1 Name1=docs Path1=$TMP/c Type1=FS Area1=$TMP/docs
# The search menu's page: a line for the search, one per hit (values in URL form).
$ zrclient get shellhits.hts words=garden
kind=search&status=ok&retrieved=2&searchID=1
kind=hit&rank=0&title=Garden%20notes&name=garden%2Ehtml&snippet=Tomatoes%20and%20basil%20grow%20well%20together%2E&key=$TMP%2Fdocs%2Fgarden%2Ehtml&collection=docs
kind=hit&rank=1&title=minutes%2Etxt&name=minutes%2Etxt&snippet=%2E%2E%2E%20budget%20for%20the%20%7Bhl%5Fon%7Dgarden%7Bhl%5Fof%7D%20was%20approved%2E&key=$TMP%2Fdocs%2Fsub%2Fminutes%2Etxt&collection=docs

$ zrclient get shellhits.hts words=nowhere
kind=search&status=ok&retrieved=0&searchID=2

# A document zrcoll adds while the server runs is found by the next search.
% write $TMP/docs/later.txt "A later note about the garden shed."
$ zrcoll add $TMP/c $TMP/docs --common $COMMON --quiet
submitted 1 documents in 1 batches, 0 rejected
added 1, updated 0, unchanged 3, deleted 0, rejected 0

$ zrclient get shellhits.hts words=shed
kind=search&status=ok&retrieved=1&searchID=3
[...]

# A page of the user's own, whole and streamed.
% write $TMP/server/templates/en/hello.hts "Hello [$who]."
$ zrclient get hello.hts who=world
Hello [world].

$ zrclient stream hello.hts who=stream
Hello [stream].

$ zrclient save myquery "q=garden&sort=date"
$ zrclient load myquery
q=garden&sort=date

% stop
