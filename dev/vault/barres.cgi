#!/bin/sh
# A WebDAV-like listing that a real drive should never give: the listing of the folder /Barres
# names each of its files twice, once as /Barres/NAME and once with a doubled slash,
# /Barres//NAME, with the same properties. Every other request on /Barres (GET, PUT, DELETE, a
# Depth 0 PROPFIND...) goes to Apache's own DAV handler, where both spellings reach the same file,
# so that a client's handling of two hrefs for one item can be tested against a live server.
# Served as a CGI program behind the same Basic authentication as the drive, from the vault's
# cgi folder beside its dav folder. File names are listed as they are: tests use plain ASCII
# names.

cat >/dev/null
export LC_ALL=C
folder="$(dirname "$SCRIPT_FILENAME")/../dav/Barres"

http_date() {
  date -u -d "@$1" '+%a, %d %b %Y %H:%M:%S GMT'
}

printf 'Status: 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n\r\n'
echo '<?xml version="1.0" encoding="utf-8"?>'
echo '<D:multistatus xmlns:D="DAV:">'
modified=$(stat -c %Y "$folder")
echo "<D:response><D:href>/Barres/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype><D:getlastmodified>$(http_date "$modified")</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
for file in "$folder"/*; do
  [ -f "$file" ] || continue
  name=$(basename "$file")
  size=$(stat -c %s "$file")
  modified=$(stat -c %Y "$file")
  props="<D:resourcetype/><D:getcontentlength>$size</D:getcontentlength><D:getlastmodified>$(http_date "$modified")</D:getlastmodified>"
  for href in "/Barres/$name" "/Barres//$name"; do
    echo "<D:response><D:href>$href</D:href><D:propstat><D:prop>$props</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
  done
done
echo '</D:multistatus>'
