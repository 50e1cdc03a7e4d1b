// The bridge goes first so that backend events pushed during the first render find __shellEmit.
import "./runtime";
import "./styles.css";
import { createRoot } from "react-dom/client";
import { DesktopRoot } from "./DesktopRoot";

createRoot(document.getElementById("root")!).render(<DesktopRoot />);
