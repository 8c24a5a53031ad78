// Links to other sites. Inside the desktop window the page may not navigate away: the
// window's page-script bridge (window.__HL__.invoke) offers the command "open_external",
// which hands the address to the system's browser. In a normal browser the link opens
// normally.

interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

function bridge(): Bridge | null {
  const b = (globalThis as { __HL__?: Partial<Bridge> }).__HL__;
  return b && typeof b.invoke === "function" ? (b as Bridge) : null;
}

// True when the bridge took the address (the caller then keeps the browser from following
// the link); false when the browser should open it itself.
export function openExternal(url: string): boolean {
  const b = bridge();
  if (!b) return false;
  b.invoke("open_external", { url }).catch(() => window.open(url, "_blank", "noopener,noreferrer"));
  return true;
}
