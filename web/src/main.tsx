// The bridge goes first so that backend events pushed during the first render find __shellEmit.
import "./runtime";
import "@fontsource-variable/inter";
import "@fontsource-variable/roboto-mono";
import "./styles.css";
import { startPage } from "./entry";

void startPage(document);
