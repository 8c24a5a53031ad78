import { render } from "preact";
import { App } from "./App";
import { startLoadingContext } from "./context";
import "./style.css";

startLoadingContext();
render(<App />, document.getElementById("app")!);
