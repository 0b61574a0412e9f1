export function installFakeBridge(scenario: unknown): void;
export function fakeBridgeScript(scenario: unknown): string;
