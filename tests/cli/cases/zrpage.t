# zrpage runs a template as the page service would, with request parameters, from a template box.
% write $TMP/box/greeting.hts "Hello [$who(%h)]," "#INCLUDE(footer.hts)"
% write $TMP/box/footer.hts "the end."
$ zrpage --box $TMP/box --param who=<you> greeting.hts
Hello [&lt;you&gt;],
the end.

# A parameter cannot run template commands: it is text.
$ zrpage --box $TMP/box --param "who=#INCLUDE(footer.hts)" greeting.hts
Hello [#INCLUDE(footer.hts)],
the end.

# A missing template is reported in the page, as the page service shows it.
$ zrpage --box $TMP/box missing.hts
 Template file "missing.hts" not found on "$TMP/box/"

$ zrpage --param novalue greeting.hts
[...]
[exit 2]
