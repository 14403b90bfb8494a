#!/bin/sh
# Puts a small file on a queue of a new local queue manager and shows it
# arriving.  Expects BRENQUIL, BRENQUIL_QM and BRENQUIL_QM_ROOT; the one
# argument is a scratch folder.
set -eu
work=$1
rm -rf "$work"
mkdir -p "$work"
# The commands run in the scratch folder, so that what brenquil prints
# names the file as the command shown does.
cd "$work"
printf 'Hello from Brenquil.\r\nA second line, and a byte \377 at the end.\n' > hello.txt

echo "\$ brenquil-qm create DEMO.QM --default"
"$BRENQUIL_QM" create DEMO.QM --default
echo "\$ brenquil-qm define DEMO.QM DEMO.QUEUE"
"$BRENQUIL_QM" define DEMO.QM DEMO.QUEUE
echo "\$ brenquil -f hello.txt -m DEMO.QM -q DEMO.QUEUE -s"
"$BRENQUIL" -f hello.txt -m DEMO.QM -q DEMO.QUEUE -s
echo "\$ brenquil-qm depth DEMO.QM DEMO.QUEUE"
"$BRENQUIL_QM" depth DEMO.QM DEMO.QUEUE
echo "\$ brenquil-qm browse DEMO.QM DEMO.QUEUE"
"$BRENQUIL_QM" browse DEMO.QM DEMO.QUEUE
