export function installFakeBridge(scenario: unknown): void;
