import { Suspense } from "react";
import { Outlet, useLocation } from "react-router";

import { PageErrorBoundary } from "../components/ErrorPage.tsx";
import { FeedbackProvider } from "../components/Feedback.tsx";
import { Nav } from "../components/Header.tsx";
import { PageLoader } from "../components/PageLoader.tsx";
import { UpdateChecker } from "../components/UpdateChecker.tsx";
import { AuthProvider } from "../lib/auth.tsx";
import { EntryDarkMode, ThemeProvider } from "../lib/theme.tsx";

/** The page outlet: the page, a spinner while it loads, the error page when it throws. */
function PageOutlet() {
  const { pathname } = useLocation();
  return (
    <main className="app-main">
      <PageErrorBoundary resetKey={pathname}>
        <Suspense fallback={<PageLoader />}>
          <Outlet />
        </Suspense>
      </PageErrorBoundary>
    </main>
  );
}

/** The frame around every page: theme, toasts and confirmations, the sign-in state, header and page. */
export default function RootLayout() {
  return (
    <ThemeProvider>
      <FeedbackProvider>
        <UpdateChecker />
        <AuthProvider>
          <div className="app-frame">
            <EntryDarkMode />
            <Nav />
            <PageOutlet />
          </div>
        </AuthProvider>
      </FeedbackProvider>
    </ThemeProvider>
  );
}
