import { render } from "preact";
import { useEffect, useState } from "preact/hooks";

import { getCurrentWindow, getVersion } from "./framework";

// Stands in until the views arrive: shows which window this is and that the
// native side answers.
function Shell() {
  const label = getCurrentWindow().label;
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    getVersion().then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main class="shell" data-label={label}>
      <img src="/app-icon.png" alt="" width={16} height={16} />
      <span class="shell-label">{label}</span>
      {version && <span class="app-version">v{version}</span>}
    </main>
  );
}

const root = document.getElementById("root");
if (root) render(<Shell />, root);
