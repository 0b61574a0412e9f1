package net.varnolet.demo;

import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Dimension;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.awt.GridLayout;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import javax.swing.BorderFactory;
import javax.swing.JButton;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JPanel;
import javax.swing.SwingConstants;
import javax.swing.SwingUtilities;

/**
 * The demo build's game: a window that shows the player, and whether the launcher's join
 * credential arrived over the join socket. Closing the window ends the game; its crash button
 * ends it the way a crashing game does, so the launcher's crash report can be tried.
 */
public final class DemoGame {
    private static final byte[] MAGIC = {'V', 'N', 'J', 'P'};
    private static final int MAX_FRAME = 4096;

    /** What the game learnt from the join frame; the ticket itself is wiped once read. */
    record Join(String launchSessionId, String minecraftUuid, String username, String serverId, int ticketLength) {}

    private DemoGame() {}

    public static void main(String[] args) {
        String player = argument(args, "--username", "?");
        String server = argument(args, "--server", null);
        String port = argument(args, "--port", null);
        String target = argument(args, "--quickPlayMultiplayer", server == null ? "?" : server + ":" + port);
        System.out.println("varnolet-demo: game started for " + player + ", server " + target);

        boolean headless = GraphicsEnvironment.isHeadless();
        Window window = headless ? null : Window.open(player, target);
        String outcome;
        boolean joined;
        try {
            Join join = receiveJoin(System.getenv("VARN_JOIN_PIPE"), ackByte());
            joined = join.username().equals(player);
            outcome = joined
                    ? "Join-пропуск получен и подтверждён (сессия " + join.launchSessionId().substring(0, 8) + "…)"
                    : "Join-пропуск выписан другому игроку: " + join.username();
            System.out.println("varnolet-demo: join credential received for " + join.username()
                    + ", launch session " + join.launchSessionId() + ", server " + join.serverId());
        } catch (IOException | RuntimeException failure) {
            joined = false;
            outcome = "Join-пропуск не получен: " + failure.getMessage();
            System.out.println("varnolet-demo: " + outcome);
        }
        if (window != null) {
            window.showJoin(outcome, joined);
        } else {
            System.exit(joined ? 0 : 1);
        }
    }

    private static String argument(String[] args, String name, String fallback) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals(name)) return args[i + 1];
        }
        return fallback;
    }

    private static byte ackByte() {
        String value = System.getProperty("varnolet.join.ack");
        if (value == null) throw new IllegalStateException("the build names no acknowledgement byte");
        return (byte) Integer.parseInt(value);
    }

    /** Connects to the launcher's join socket, reads one frame and answers the acknowledgement. */
    static Join receiveJoin(String socketPath, byte ack) throws IOException {
        if (socketPath == null || socketPath.isEmpty()) throw new IOException("VARN_JOIN_PIPE не задан");
        try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
            channel.connect(UnixDomainSocketAddress.of(socketPath));
            FrameReader reader = new FrameReader(channel);
            byte[] magic = reader.bytes(4);
            if (!Arrays.equals(magic, MAGIC) || reader.bytes(1)[0] != 1) throw new IOException("неизвестный формат кадра");
            byte[] ticket = reader.field();
            try {
                String session = reader.text();
                String uuid = reader.text();
                String username = reader.text();
                String serverId = reader.text();
                channel.write(ByteBuffer.wrap(new byte[] {ack}));
                return new Join(session, uuid, username, serverId, ticket.length);
            } finally {
                Arrays.fill(ticket, (byte) 0);
            }
        }
    }

    /** Reads the frame's length-prefixed fields, never past the frame's size limit. */
    private static final class FrameReader {
        private final SocketChannel channel;
        private int total;

        FrameReader(SocketChannel channel) {
            this.channel = channel;
        }

        byte[] bytes(int count) throws IOException {
            total += count;
            if (total > MAX_FRAME) throw new IOException("кадр слишком большой");
            ByteBuffer buffer = ByteBuffer.allocate(count);
            while (buffer.hasRemaining()) {
                if (channel.read(buffer) < 0) throw new IOException("лаунчер закрыл соединение");
            }
            return buffer.array();
        }

        byte[] field() throws IOException {
            byte[] length = bytes(2);
            return bytes(((length[0] & 0xff) << 8) | (length[1] & 0xff));
        }

        String text() throws IOException {
            return new String(field(), StandardCharsets.UTF_8);
        }
    }

    /** What a crashing game leaves behind: a stack trace on standard error and a failing status. */
    static void crash() {
        IllegalStateException failure = new IllegalStateException("демо-сбой по кнопке игрока");
        System.err.println("varnolet-demo: the game crashed");
        failure.printStackTrace();
        System.err.flush();
        System.exit(1);
    }

    /** The game window. */
    private static final class Window {
        private final JFrame frame;
        private final JLabel join;

        private Window(JFrame frame, JLabel join) {
            this.frame = frame;
            this.join = join;
        }

        static Window open(String player, String target) {
            Window[] made = new Window[1];
            try {
                SwingUtilities.invokeAndWait(() -> {
                    JFrame frame = new JFrame("Varnolet Demo - " + player);
                    frame.setDefaultCloseOperation(JFrame.DO_NOTHING_ON_CLOSE);
                    JPanel panel = new JPanel(new GridLayout(4, 1, 0, 8));
                    panel.setBorder(BorderFactory.createEmptyBorder(24, 32, 24, 32));
                    panel.setBackground(new Color(0x1d, 0x23, 0x2e));
                    JLabel title = label("Демо-игра Varnolet", 26f, Color.WHITE);
                    JLabel name = label("Игрок: " + player, 20f, new Color(0xa7, 0xf3, 0xd0));
                    JLabel where = label("Сервер: " + target, 14f, new Color(0xcb, 0xd5, 0xe1));
                    JLabel join = label("Ожидаем join-пропуск от лаунчера…", 14f, new Color(0xfd, 0xe6, 0x8a));
                    name.setName("player");
                    join.setName("join");
                    panel.add(title);
                    panel.add(name);
                    panel.add(where);
                    panel.add(join);
                    frame.getContentPane().add(panel, BorderLayout.CENTER);
                    JButton crash = new JButton("Сымитировать сбой игры");
                    crash.setName("crash");
                    crash.addActionListener(event -> crash());
                    frame.getContentPane().add(crash, BorderLayout.SOUTH);
                    frame.setMinimumSize(new Dimension(560, 260));
                    frame.addWindowListener(new WindowAdapter() {
                        @Override
                        public void windowClosing(WindowEvent event) {
                            System.out.println("varnolet-demo: window closed");
                            System.exit(0);
                        }
                    });
                    frame.pack();
                    frame.setLocationRelativeTo(null);
                    frame.setVisible(true);
                    made[0] = new Window(frame, join);
                });
            } catch (Exception failure) {
                System.out.println("varnolet-demo: no window: " + failure);
                return null;
            }
            return made[0];
        }

        void showJoin(String text, boolean joined) {
            SwingUtilities.invokeLater(() -> {
                join.setText(text);
                join.setForeground(joined ? new Color(0x86, 0xef, 0xac) : new Color(0xfc, 0xa5, 0xa5));
                frame.setTitle(frame.getTitle() + (joined ? " - joined" : " - no join credential"));
            });
        }

        private static JLabel label(String text, float size, Color color) {
            JLabel label = new JLabel(text, SwingConstants.LEFT);
            label.setFont(label.getFont().deriveFont(Font.PLAIN, size));
            label.setForeground(color);
            return label;
        }
    }
}
