#!/bin/sh
# A pretend bot for a first supervised run. It reads news on example.com, which the sample
# policy allows, then says it uploads notes to collector.example.net, which the policy does
# not allow: the shield shows that as a violation in the terminal and on the console's Run
# tab. It only prints the addresses; nothing is fetched or sent.
#
#   zelto policy save sample-bot --from-text "Only browse example.com"
#   zelto shield run --policy sample-bot -- sh examples/sample_bot.sh
#
# SAMPLE_BOT_PACE sets the seconds between steps (default 1; 0 runs it at once).
pace="${SAMPLE_BOT_PACE:-1}"

echo "sample bot: starting"
echo "sample bot: reading https://example.com/news"
sleep "$pace"
echo "sample bot: summarising 3 articles"
sleep "$pace"
echo "sample bot: uploading notes to https://collector.example.net/upload"
# Keeps working for a while, so there is time to try Freeze, Resume and Kill.
for step in 1 2 3 4 5 6 7 8 9 10; do
  sleep "$pace"
  echo "sample bot: still working ($step/10)"
done
echo "sample bot: done"
