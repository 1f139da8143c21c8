import { render } from "preact";

import { getCurrentWindow, renderingInSoftware } from "./framework";
import { MainApp, mediaTheme } from "./app/MainApp";
import { PopupApp } from "./app/slots";
import "./styles/app.css";

document.documentElement.dataset.theme = mediaTheme();
if (renderingInSoftware()) document.documentElement.dataset.rendering = "software";

const root = document.getElementById("root");
if (root) {
  if (getCurrentWindow().label === "popup") {
    // The popup window has its own root.
    if (PopupApp) render(<PopupApp />, root);
  } else {
    render(<MainApp />, root);
  }
}
