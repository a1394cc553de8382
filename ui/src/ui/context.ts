// The interface's long-lived parts reach every component through one React
// context. What they are is filled in where they are made (the composition
// root augments `Services`), so nothing below it imports the root.

import { createContext, useContext } from 'react';

/** The services the composition root makes; their members are declared there. */
export interface Services {}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const s = useContext(ServicesContext);
  if (!s) throw new Error('services missing');
  return s;
}
