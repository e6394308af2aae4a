#!/bin/sh
# An alarm program that mails each alarm through an SMTP server with curl.
# It needs no local mail spool and no set-group-id helper, so it works under
# the unit's NoNewPrivileges= and ProtectSystem=strict, where a sendmail-style
# `mail` cannot queue its message.
#
#   sudo install -m 755 mail-alarm.sh /usr/local/bin/calorix-mail-alarm
#
# and in /etc/calorix/monitor.json, its own arguments first (the server, the
# sender, the recipient); the monitor appends the alarm's fields:
#
#   "on-alarm": ["/usr/local/bin/calorix-mail-alarm", "smtp://mail.example.org", "calorix@example.org", "lab@example.org"]
#
# smtps://HOST (port 465) or smtp://HOST:587 with curl's --ssl-reqd for TLS;
# no shell ever sees the alarm's fields: they arrive as "$@".
set -eu
server=$1 from=$2 to=$3
state=$4 kind=$5 serial=$6 input=$7 label=$8
where="board $serial${input:+ input $input}"
curl --silent --show-error --fail --max-time 20 --crlf \
  --url "$server" --mail-from "$from" --mail-rcpt "$to" --upload-file - <<MAIL
From: calorix-monitor <$from>
To: <$to>
Subject: calorix: $kind alarm $state, $where${label:+ ($label)}
Date: $(date -R)
Content-Type: text/plain; charset=utf-8

$CALORIX_ALARM_MESSAGE
MAIL
