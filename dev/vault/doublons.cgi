#!/bin/sh
# A WebDAV-like answer that a real drive should never give: the listing of the folder
# /Doublons names the same file three times (two dates and one copy without a date), so that a
# client's handling of duplicate entries can be tested against a live server. Served by the
# vault's Apache as a CGI program behind the same Basic authentication as the drive.
# Only PROPFIND on /Doublons (or /Doublons/) is answered; Depth 0 gives the folder alone.

# Read the request body (a PROPFIND carries one): Apache waits for it to be consumed.
cat >/dev/null

if [ "$REQUEST_METHOD" != "PROPFIND" ]; then
  printf 'Status: 405 Method Not Allowed\r\nAllow: PROPFIND\r\nContent-Type: text/plain\r\n\r\n'
  exit 0
fi
if [ -n "${PATH_INFO:-}" ] && [ "$PATH_INFO" != "/" ]; then
  printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\n'
  exit 0
fi

printf 'Status: 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n\r\n'
cat <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response><D:href>/Doublons/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype><D:getlastmodified>Mon, 01 Jan 2024 08:00:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
EOF
if [ "${HTTP_DEPTH:-1}" != "0" ]; then
  cat <<'EOF'
<D:response><D:href>/Doublons/relev%c3%a9.pdf</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>1000</D:getcontentlength><D:getlastmodified>Mon, 01 Jan 2024 10:00:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/Doublons/notes.txt</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>12</D:getcontentlength><D:getlastmodified>Wed, 03 Jan 2024 09:30:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/Doublons/relev%c3%a9.pdf</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>2000</D:getcontentlength><D:getlastmodified>Tue, 02 Jan 2024 10:00:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/Doublons/Photos/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype><D:getlastmodified>Tue, 02 Jan 2024 11:00:00 GMT</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
<D:response><D:href>/Doublons/relev%c3%a9.pdf</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>3000</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>
EOF
fi
echo '</D:multistatus>'
