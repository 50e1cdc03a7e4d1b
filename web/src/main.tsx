// The bridge goes first so that backend events pushed during the first render find __shellEmit.
import "./runtime";
import "./styles.css";
import { startPage } from "./entry";

void startPage(document);
