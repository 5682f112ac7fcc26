# zrpage renders a template as the page service would, with request parameters, from a language
# folder of templates (whose parent is the folder #INCLUDE names are relative to).
% write $TMP/box/greeting.hts "Hello [$who(%h)]," "#INCLUDE(box/footer.hts)"
% write $TMP/box/footer.hts "the end."
$ zrpage --box $TMP/box --param who=<you> greeting.hts
Hello [&lt;you&gt;],
the end.

# A parameter cannot run template commands: it is text.
$ zrpage --box $TMP/box --param "who=#INCLUDE(box/footer.hts)" greeting.hts
Hello [#INCLUDE(box/footer.hts)],
the end.

# A missing template gives the page the page service shows, without a path.
$ zrpage --box $TMP/box missing.hts
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Page not found</title></head><body><p>Page not found.</p></body></html>

$ zrpage --param novalue greeting.hts
[...]
[exit 2]

# The same template gives the same page from a running server and from zrpage: the server's
# symbols, parameters joined and kept as text, a parameter that cannot replace a server symbol.
% server
% write $TMP/server/templates/en/probe.hts "[$who(%h)] $Version $BuildNumber $URLBase $Language" "#IFDEF(LanguageChosen) chosen" "#IFDEF(User) user" "#INCLUDE(en/probefoot.hts)"
% write $TMP/server/templates/en/probefoot.hts "foot"
$ zrclient get probe.hts who=<you> who=again Version=9
[&lt;you&gt; again] 2.00 320 /static/en/ en
 user
foot

$ zrpage --box $TMP/server/templates/en --param who=<you> --param who=again --param Version=9 probe.hts
[&lt;you&gt; again] 2.00 320 /static/en/ en
 user
foot

% stop
