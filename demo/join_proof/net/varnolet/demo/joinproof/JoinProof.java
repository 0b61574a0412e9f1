package net.varnolet.demo.joinproof;

/**
 * The demo build's join-proof mod file. The demo game answers the join socket itself; this jar
 * stands where a real build carries its join-proof mod, so the build has the layout the launcher
 * requires.
 */
public final class JoinProof {
    private JoinProof() {}

    public static String describe() {
        return "Varnolet demo join proof";
    }
}
