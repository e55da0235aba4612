/* The floor of sending one message per process: a program with nothing but
   the C library that speaks the dialogue tavro send speaks (EHLO, MAIL,
   RCPT, DATA, the message, QUIT), one command after another's reply, with no
   options, files of settings, checks or windows. run_smtp_bench.sh runs it
   once per message beside `tavro send FILE`.

     tavro-bench-bare-send PORT FILE

   FILE is sent as it is: a message whose lines end in CRLF, with no line
   that starts with a dot, ending in CRLF. Exits 0 when every reply was 2xx
   or 3xx, else 1. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int fd;
static char reply[8192];

/* Reads up to the last line of one reply ("ddd " after a line break). */
static int readReply(void) {
  size_t n = 0;
  for (;;) {
    ssize_t got = read(fd, reply + n, sizeof reply - 1 - n);
    if (got <= 0) return 0;
    n += (size_t)got;
    reply[n] = '\0';
    if (n < 2 || reply[n - 1] != '\n') continue;
    size_t start = n - 1;
    while (start > 0 && reply[start - 1] != '\n') --start;
    if (n - start >= 4 && reply[start + 3] == ' ')
      return reply[start] == '2' || reply[start] == '3';
    if (n == sizeof reply - 1) return 0;
  }
}

static int writeAll(const char* p, size_t len) {
  while (len > 0) {
    ssize_t put = write(fd, p, len);
    if (put <= 0) return 0;
    p += put;
    len -= (size_t)put;
  }
  return 1;
}

static int command(const char* line) { return writeAll(line, strlen(line)) && readReply(); }

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int file = open(argv[2], O_RDONLY);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) return 1;
  char* message = malloc((size_t)st.st_size + 1);
  if (!message || read(file, message, (size_t)st.st_size) != st.st_size) return 1;
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (fd < 0 || connect(fd, (struct sockaddr*)&to, sizeof to) != 0) return 1;
  int ok = readReply() && command("EHLO localhost\r\n") &&
           command("MAIL FROM:<bench@example.org>\r\n") &&
           command("RCPT TO:<sink@example.net>\r\n") && command("DATA\r\n") &&
           writeAll(message, (size_t)st.st_size) && command(".\r\n") && command("QUIT\r\n");
  return ok ? 0 : 1;
}
