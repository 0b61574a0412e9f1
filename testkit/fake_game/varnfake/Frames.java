package varnfake;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;

// Lives in the first class-path jar while the main class lives in the second, so a class path
// joined with the wrong separator cannot start the game.
public final class Frames {
  private Frames() {}

  static void readFully(SocketChannel channel, ByteBuffer buffer) throws IOException {
    while (buffer.hasRemaining()) {
      if (channel.read(buffer) < 0) throw new IOException("frame cut short");
    }
  }

  // Reads one join frame: magic, version, then five length-prefixed fields. Returns the raw bytes.
  public static byte[] readFrame(SocketChannel channel) throws IOException {
    ByteArrayOutputStream all = new ByteArrayOutputStream();
    ByteBuffer head = ByteBuffer.allocate(5);
    readFully(channel, head);
    all.write(head.array(), 0, 5);
    for (int field = 0; field < 5; field++) {
      ByteBuffer length = ByteBuffer.allocate(2);
      readFully(channel, length);
      all.write(length.array(), 0, 2);
      int size = ((length.get(0) & 0xff) << 8) | (length.get(1) & 0xff);
      ByteBuffer body = ByteBuffer.allocate(size);
      readFully(channel, body);
      all.write(body.array(), 0, size);
    }
    return all.toByteArray();
  }

  // The ticket: the first field after the five header bytes.
  public static String ticket(byte[] frame) {
    int size = ((frame[5] & 0xff) << 8) | (frame[6] & 0xff);
    return new String(frame, 7, size, java.nio.charset.StandardCharsets.UTF_8);
  }

  public static String hex(byte[] bytes) {
    StringBuilder out = new StringBuilder();
    for (byte b : bytes) out.append(String.format("%02x", b & 0xff));
    return out.toString();
  }
}
