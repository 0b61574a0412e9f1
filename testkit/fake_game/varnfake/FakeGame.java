package varnfake;

import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;

// A stand-in for the game and its join-proof mod. What it does is read from
// "fake-game.properties" in its working folder, which each test writes:
//   report=<file>        argv, environment and the received frame are written there
//   connect=false        never connect to the join socket
//   connect_delay_ms=<n> wait this long before connecting
//   answer=ack|wrong|none|close
//   exit_before=<code>   exit with this code after reading the frame, before answering
//   exit_after=<code>    exit with this code after answering (default 0)
//   run=true             after answering, run until killed
//   print_ticket=true    print a line holding the ticket on stderr
//   print_file=<file>    copy this file's bytes to stdout, unchanged
//   print_err_text=<file> read this file as UTF-8 text and print it on stderr as Java does (in
//                        the character set of the JVM's locale)
//   flood_seconds=<n>    print lines on stdout for n seconds
//   die_by_signal=true   end by SIGKILL sent to itself
//   spawn_child=true     after answering, start a "sleep 600" of its own that shares its
//                        output streams, and report its pid as child_pid
public final class FakeGame {
  private FakeGame() {}

  public static void main(String[] args) throws Exception {
    Properties script = new Properties();
    try (FileInputStream in = new FileInputStream("fake-game.properties")) {
      script.load(in);
    }
    StringBuilder report = new StringBuilder();
    for (String arg : args) report.append("arg=").append(arg).append('\n');
    // The whole command line as the kernel holds it: JVM options, class path and main class too.
    String[] command = ProcessHandle.current().info().arguments().orElse(new String[0]);
    for (String arg : command) report.append("cmd=").append(arg).append('\n');
    Map<String, String> environment = new TreeMap<>(System.getenv());
    for (Map.Entry<String, String> entry : environment.entrySet()) {
      report.append("env=").append(entry.getKey()).append('=').append(entry.getValue()).append('\n');
    }
    report.append("pid=").append(ProcessHandle.current().pid()).append('\n');
    String reportPath = script.getProperty("report");
    writeReport(reportPath, report);

    if ("false".equals(script.getProperty("connect"))) {
      Thread.sleep(600000);
      return;
    }
    String delay = script.getProperty("connect_delay_ms");
    if (delay != null) Thread.sleep(Long.parseLong(delay));
    String path = System.getenv("VARN_JOIN_PIPE");
    SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX);
    channel.connect(UnixDomainSocketAddress.of(Path.of(path)));
    byte[] frame = Frames.readFrame(channel);
    report.append("frame=").append(Frames.hex(frame)).append('\n');
    writeReport(reportPath, report);

    if ("true".equals(script.getProperty("print_ticket"))) {
      System.err.println("joined with ticket " + Frames.ticket(frame));
    }
    String printFile = script.getProperty("print_file");
    if (printFile != null) {
      System.out.write(Files.readAllBytes(Path.of(printFile)));
      System.out.flush();
    }
    String errText = script.getProperty("print_err_text");
    if (errText != null) {
      System.err.println(new String(Files.readAllBytes(Path.of(errText)), StandardCharsets.UTF_8));
      System.err.flush();
    }
    String flood = script.getProperty("flood_seconds");
    if (flood != null) {
      long end = System.nanoTime() + Long.parseLong(flood) * 1_000_000_000L;
      PrintStream out = new PrintStream(new FileOutputStream(java.io.FileDescriptor.out), false);
      String line = "flood line of plain words that stays well under the line cap and redacts to nothing";
      while (System.nanoTime() < end) {
        for (int i = 0; i < 1000; i++) out.println(line);
      }
      out.flush();
    }
    String exitBefore = script.getProperty("exit_before");
    if (exitBefore != null) {
      System.exit(Integer.parseInt(exitBefore));
    }
    String answer = script.getProperty("answer", "ack");
    if (answer.equals("ack")) {
      channel.write(ByteBuffer.wrap(new byte[] {0x06, 0x00}));
      awaitHangUp(channel);
    } else if (answer.equals("wrong")) {
      channel.write(ByteBuffer.wrap(new byte[] {0x15}));
    } else if (answer.equals("close")) {
      channel.close();
    }
    if ("true".equals(script.getProperty("spawn_child"))) {
      Process child = new ProcessBuilder("sleep", "600").inheritIO().start();
      report.append("child_pid=").append(child.pid()).append('\n');
      writeReport(reportPath, report);
    }
    if ("true".equals(script.getProperty("die_by_signal"))) {
      new ProcessBuilder("kill", "-KILL", Long.toString(ProcessHandle.current().pid())).start().waitFor();
      Thread.sleep(10000);
    }
    if ("true".equals(script.getProperty("run")) || answer.equals("none") || answer.equals("close")) {
      Thread.sleep(600000);
    }
    System.exit(Integer.parseInt(script.getProperty("exit_after", "0")));
  }

  // A real game plays on after its acknowledgement. Ending at once would race the launcher's read
  // of the byte: when both are there, the monitor may look at the exit first and, as it must, call
  // it an exit before admission. The launcher hangs up once it has read the byte, so whatever the
  // script does next (exit, crash, a signal) happens after admission.
  private static void awaitHangUp(SocketChannel channel) {
    long end = System.nanoTime() + 20_000_000_000L;
    ByteBuffer sink = ByteBuffer.allocate(16);
    try {
      channel.configureBlocking(false);
      while (System.nanoTime() < end) {
        sink.clear();
        if (channel.read(sink) < 0) return;
        Thread.sleep(5);
      }
    } catch (IOException | InterruptedException hungUp) {
      // A reset is a hang-up too.
    }
  }

  private static void writeReport(String path, StringBuilder report) throws IOException {
    if (path == null) return;
    Path target = Path.of(path);
    Path partial = Path.of(path + ".partial");
    Files.write(partial, report.toString().getBytes(StandardCharsets.UTF_8));
    Files.move(partial, target, java.nio.file.StandardCopyOption.REPLACE_EXISTING,
               java.nio.file.StandardCopyOption.ATOMIC_MOVE);
  }
}
